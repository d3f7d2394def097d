#include "miner_utils/api/password.hpp"

#include <crypt.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "platform/path.hpp"

namespace miner_utils::api {
namespace {

ApiError unknown(std::string text) { return ApiError(ApiError::Kind::UnknownError, std::move(text)); }

ApiError start_error(const std::error_code &ec) { return unknown(common::os_error_text(ec)); }

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return pieces;
    }
    start = at + 1;
  }
}

// The password field of root's line, chosen by its first field: other lines may hold "root"
// elsewhere ("chroot", a home directory).
std::optional<std::string> root_field(std::string_view shadow) {
  for (auto line : split(shadow, '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() >= 2 && fields[0] == "root") {
      return std::string(fields[1]);
    }
  }
  return std::nullopt;
}

// Compared in a time that does not tell how many leading bytes matched.
bool same_hash(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

std::expected<void, ApiError> check_root_password(std::string_view password) {
  const ApiError bad(ApiError::Kind::BadPassword);
  // crypt reads the password up to its first NUL: "secret" and a NUL must not pass as "secret".
  if (password.find('\0') != std::string_view::npos) {
    return std::unexpected(bad);
  }
  const auto shadow = common::read_file(platform::path(SHADOW_FILE));
  if (!shadow) {
    return std::unexpected(bad);
  }
  const auto stored = root_field(*shadow);
  // A locked ("!", "*") or empty field, or one without its method, salt and hash, matches nothing.
  if (!stored || !stored->starts_with('$') || split(*stored, '$').size() < 4) {
    return std::unexpected(bad);
  }
  // Large (tens of KiB): not on the stack of a pool thread.
  auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char *hashed = crypt_r(text.c_str(), stored->c_str(), data.get());
  // A method libcrypt lacks, or a password it refuses, gives a failure text beginning with '*'.
  const bool matches = hashed != nullptr && hashed[0] != '*' && same_hash(hashed, *stored);
  explicit_bzero(data.get(), sizeof(crypt_data));
  if (!matches) {
    return std::unexpected(bad);
  }
  return {};
}

std::expected<void, ApiError> change_root_password(platform::SystemCommands &commands,
                                                   const std::optional<nlohmann::json> &param) {
  if (!param) {
    return std::unexpected(ApiError(ApiError::Kind::MissingParam));
  }
  const auto password = lib::json::read_json_value<std::string>(*param);
  if (!password) {
    return std::unexpected(unknown(fmt::format("{}", password.error())));
  }
  // passwd reads the password and its repetition as two lines, taken as they are: a line feed
  // (or a NUL, where passwd's reading stops) inside would set another password than the one
  // asked for. One that crypt refuses for its length could be set but never checked. An empty
  // one would leave root with no password at all.
  if (password->empty() || password->find_first_of(std::string_view("\n\0", 2)) != std::string::npos ||
      password->size() >= CRYPT_MAX_PASSPHRASE_SIZE) {
    return std::unexpected(ApiError(ApiError::Kind::PasswdChangeFailed));
  }
  auto changed = commands.run({platform::program::PASSWD, {"root"}, *password + "\n" + *password + "\n"});
  if (!changed) {
    return std::unexpected(start_error(changed.error().code));
  }
  if (!changed->success()) {
    return std::unexpected(ApiError(ApiError::Kind::PasswdChangeFailed));
  }
  return {};
}

} // namespace miner_utils::api
