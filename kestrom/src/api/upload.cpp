// The system update upload: a multipart form with the archive "update.zip" and the optional
// fields "password", "checksum" and "keepsettings", received under the command slot's lock.
//
// Beyond the form as it has always been read: a peer other than 127.0.0.1 must send a
// "password" that passes the root password check (checked as soon as the field ends, so that a
// wrong one stops an upload before its archive is received); the archive must come in the same request;
// it is streamed to "/tmp/update.zip" (never held in memory) and refused when it does not fit
// there; a checksum must be a whole SHA-256 digest; and "/tmp/update.zip" is removed after any
// failure, so nothing refused can be installed later.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "common/log.hpp"
#include "kestrom/api/post_routes.hpp"
#include "kestrom/api/request.hpp"
#include "miner_utils/api/multipart.hpp"
#include "miner_utils/api/system_update.hpp"
#include "platform/path.hpp"

namespace kestrom::api {
namespace {

namespace mu = miner_utils;
using mu::api::MultipartEvent;

constexpr std::string_view ARCHIVE = "/tmp/update.zip";
// The small fields hold a password, a digest or a flag.
constexpr std::size_t TEXT_FIELD_LIMIT = 4096;
// Room the archive must leave on its file system.
constexpr std::uintmax_t SPACE_RESERVE = mu::api::UPDATE_SPACE_RESERVE;

ApiError errno_error(int err) { return os_error(std::error_code(err, std::generic_category())); }

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) {
    return std::nullopt;
  }
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') {
      return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
      return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
      return c - 'A' + 10;
    }
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

// The archive being written, with its running digest.
class ArchiveFile {
public:
  ArchiveFile() = default;
  ArchiveFile(const ArchiveFile &) = delete;
  ArchiveFile &operator=(const ArchiveFile &) = delete;
  ~ArchiveFile() { close(); }

  std::expected<void, ApiError> open(const std::filesystem::path &path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      return std::unexpected(errno_error(errno));
    }
    std::error_code ec;
    const auto space = std::filesystem::space(path.parent_path(), ec);
    room_ = ec || space.available < SPACE_RESERVE ? 0 : space.available - SPACE_RESERVE;
    written_ = 0;
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
      return std::unexpected(other_error("SHA-256 unavailable"));
    }
    return {};
  }

  std::expected<void, ApiError> write(std::string_view data) {
    if (written_ + data.size() > room_) {
      return std::unexpected(other_error("update archive too large for the free space"));
    }
    written_ += data.size();
    EVP_DigestUpdate(digest_.get(), data.data(), data.size());
    while (!data.empty()) {
      const auto n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::unexpected(n < 0 ? errno_error(errno) : other_error("failed to write whole buffer"));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  std::expected<std::string, ApiError> finish() {
    std::string digest(32, '\0');
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), reinterpret_cast<unsigned char *>(digest.data()), &length);
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(errno_error(errno));
    }
    return digest;
  }

private:
  void close() {
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

  struct DigestFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
  };

  int fd_ = -1;
  std::uintmax_t room_ = 0;
  std::uintmax_t written_ = 0;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest_;
};

enum class Field { Archive, Password, Checksum, KeepSettings };

struct Form {
  bool archive_seen = false;
  std::optional<std::string> digest; // of the last archive field
  bool password_checked = false;
  std::optional<std::string> checksum;
  bool keep_settings = false;
};

// Reads the whole form: the archive into its file, the small fields into `form`.
boost::asio::awaitable<Outcome> read_form(BodyReader &body, const std::string &boundary, Form &form,
                                          ArchiveFile &archive, ApiContext &ctx, bool local) {
  const auto blocking = ctx.blocking;
  mu::api::MultipartParser parser(boundary);
  std::optional<Field> field;
  std::string text;
  std::vector<MultipartEvent> events;
  while (true) {
    auto piece = co_await body.next();
    if (!piece) {
      co_return std::unexpected(other_error(piece.error()));
    }
    events.clear();
    if (piece->empty()) {
      const auto finished = parser.finish();
      if (!finished) {
        co_return std::unexpected(other_error(finished.error()));
      }
      co_return Outcome{};
    }
    const auto fed = parser.feed(*piece, events);
    if (!fed) {
      co_return std::unexpected(other_error(fed.error()));
    }
    for (auto &event : events) {
      switch (event.kind) {
      case MultipartEvent::Kind::PartStart: {
        if (!event.name) {
          co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
        }
        text.clear();
        if (*event.name == "update.zip") {
          field = Field::Archive;
          form.archive_seen = true;
          auto path = platform::path(ARCHIVE);
          auto open = [&archive, path] { return archive.open(path); };
          const auto opened = co_await platform::run_blocking(blocking, std::move(open));
          if (!opened) {
            co_return opened;
          }
        } else if (*event.name == "password") {
          field = Field::Password;
        } else if (*event.name == "checksum") {
          field = Field::Checksum;
        } else if (*event.name == "keepsettings") {
          field = Field::KeepSettings;
        } else {
          co_return std::unexpected(ApiError(ApiError::Kind::InvalidMultipart));
        }
        break;
      }
      case MultipartEvent::Kind::Data:
        if (field == Field::Archive) {
          auto write = [&archive, data = std::move(event.data)] { return archive.write(data); };
          const auto written = co_await platform::run_blocking(blocking, std::move(write));
          if (!written) {
            co_return written;
          }
        } else if (text.size() + event.data.size() > TEXT_FIELD_LIMIT) {
          co_return std::unexpected(ApiError(ApiError::Kind::InvalidMultipart));
        } else {
          text += event.data;
        }
        break;
      case MultipartEvent::Kind::PartEnd:
        if (field == Field::Archive) {
          auto finish = [&archive] { return archive.finish(); };
          auto digest = co_await platform::run_blocking(blocking, std::move(finish));
          if (!digest) {
            co_return std::unexpected(digest.error());
          }
          form.digest = std::move(*digest);
        } else if (field == Field::Password) {
          form.password_checked = false;
          if (!local) {
            const auto checked = co_await check_password(ctx, text);
            if (!checked) {
              co_return checked;
            }
            form.password_checked = true;
          }
        } else if (field == Field::Checksum) {
          // Decoded untrimmed: a trailing line feed is no hex digit.
          form.checksum = decode_hex(text);
          if (!form.checksum) {
            co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
          }
        } else if (text == "true" || text == "false") {
          form.keep_settings = text == "true";
        }
        field.reset();
        break;
      case MultipartEvent::Kind::End: break;
      }
    }
  }
}

// After the form: a remote peer's password, the archive and its checksum.
Outcome check_form(const Form &form, bool local) {
  if (!local && !form.password_checked) {
    return std::unexpected(ApiError(ApiError::Kind::BadPassword));
  }
  if (!form.archive_seen || !form.digest) {
    return std::unexpected(ApiError(ApiError::Kind::MissingParam));
  }
  if (form.checksum && *form.checksum != *form.digest) {
    return std::unexpected(ApiError(ApiError::Kind::InvalidChecksum));
  }
  return Outcome{};
}

} // namespace

boost::asio::awaitable<Outcome> system_update_upload(const HttpRequest &request, ApiContext &ctx,
                                                     const std::string &boundary, bool local) {
  auto slot = co_await ctx.cmd_slot->write();
  const auto waited = co_await wait_last_cmd(*slot);
  if (!waited) {
    co_return waited;
  }
  common::logger("miner_utils::api")->info("Updating System");
  Form form;
  Outcome outcome;
  {
    ArchiveFile archive;
    outcome = co_await read_form(*request.body, boundary, form, archive, ctx, local);
  }
  if (outcome) {
    outcome = check_form(form, local);
  }
  if (outcome && !ctx.run_system_update) {
    outcome = std::unexpected(ApiError(ApiError::Kind::OsUpdateFailed));
  }
  if (!outcome) {
    std::error_code ignored;
    std::filesystem::remove(platform::path(ARCHIVE), ignored);
    co_return outcome;
  }
  start_in_slot(*slot, ctx.executor, "update system", [&](common::Sender<bool> done) {
    return ctx.run_system_update(
        ctx, SystemUpdateJob{platform::path(ARCHIVE).string(), std::move(done), form.keep_settings});
  });
  co_return Outcome{};
}

} // namespace kestrom::api
