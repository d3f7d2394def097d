#include "miner_utils/api/password.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/utf8.hpp"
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

// Unicode white space at the end; the outputs here are ASCII, where it is the C set.
std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r'))) {
    text.remove_suffix(1);
  }
  return text;
}

// A command's standard output as text.
std::expected<std::string, ApiError> output_of(platform::SystemCommands &commands, platform::Command command) {
  auto ran = commands.run(command);
  if (!ran) {
    return std::unexpected(start_error(ran.error().code));
  }
  if (auto bad = lib::utf8_error(ran->out)) {
    return std::unexpected(unknown(std::move(*bad)));
  }
  return std::move(ran->out);
}

// The password field of root's line: grep prints every line holding "root" anywhere ("chroot",
// a home directory), so the line is chosen by its first field.
std::optional<std::string> root_field(std::string_view grep_output) {
  for (auto line : split(trim_end(grep_output), '\n')) {
    const auto fields = split(line, ':');
    if (fields.size() >= 2 && fields[0] == "root") {
      return std::string(fields[1]);
    }
  }
  return std::nullopt;
}

} // namespace

std::expected<void, ApiError> check_root_password(platform::SystemCommands &commands, std::string_view password) {
  const ApiError bad(ApiError::Kind::BadPassword);
  auto shadow = output_of(commands, {platform::program::GREP, {"root", platform::path("/etc/shadow").string()}, ""});
  if (!shadow) {
    return std::unexpected(shadow.error());
  }
  const auto field = root_field(*shadow);
  if (!field) {
    return std::unexpected(bad);
  }
  const auto stored = split(*field, '$');
  if (stored.size() < 4) {
    return std::unexpected(bad);
  }
  auto hashed = output_of(
      commands, {platform::program::OPENSSL,
                 {"passwd", fmt::format("-{}", stored[1]), "-salt", std::string(stored[2]), std::string(password)},
                 ""});
  if (!hashed) {
    return std::unexpected(hashed.error());
  }
  const auto computed = split(trim_end(*hashed), '$');
  if (computed.size() < 4 || computed[3] != stored[3]) {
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
  // asked for.
  if (password->find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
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
