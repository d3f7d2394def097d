// The system update upload: a multipart form with the archive "update.zip" and the optional
// fields "password", "checksum" and "keepsettings", received under the command slot's lock.
//
// Beyond the form that farm tools send: a peer other than 127.0.0.1 must send, before its
// archive, a "password" that passes the root password check; until it has, its upload writes
// nothing and leaves the command slot alone, so a stranger that sends slowly or not at all
// holds back no command and no automatic start. The archive must come in the same request; it
// is streamed to "/tmp/update.zip" (never held in memory) and refused when it does not fit
// there; a checksum must be a whole SHA-256 digest; "/tmp/update.zip" is removed after any
// failure, so nothing refused can be installed later; and once an update has been installed,
// every upload is refused until the reboot. The server gives a form upload ten minutes to
// arrive.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "common/file.hpp"
#include "common/hex.hpp"
#include "common/os_error.hpp"
#include "common/run_to_end.hpp"
#include "kestrom/api/post_routes.hpp"
#include "kestrom/api/request.hpp"
#include "log.hpp"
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

std::optional<std::string> decode_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = common::hex_digit_value(text[i]);
    const int lo = common::hex_digit_value(text[i + 1]);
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
    const auto opened = common::open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!opened) {
      return std::unexpected(os_error(opened.error()));
    }
    fd_ = *opened;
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
    if (auto written = common::write_all(fd_, data); !written) {
      return std::unexpected(os_error(written.error()));
    }
    return {};
  }

  std::expected<std::string, ApiError> finish() {
    std::string digest(32, '\0');
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest_.get(), reinterpret_cast<unsigned char *>(digest.data()), &length);
    if (::close(std::exchange(fd_, -1)) != 0) {
      return std::unexpected(os_error(common::last_os_error_code()));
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

// The form's events one at a time, the body read as they are needed.
class FormEvents {
public:
  FormEvents(BodyReader &body, const std::string &boundary) : body_(body), parser_(boundary) {}

  // The next event; an End once the form has ended.
  boost::asio::awaitable<std::expected<MultipartEvent, ApiError>> next() {
    while (next_ == events_.size()) {
      if (ended_) {
        co_return MultipartEvent{MultipartEvent::Kind::End, std::nullopt, {}};
      }
      events_.clear();
      next_ = 0;
      auto piece = co_await body_.next();
      if (!piece) {
        co_return std::unexpected(other_error(piece.error()));
      }
      if (piece->empty()) {
        const auto finished = parser_.finish();
        if (!finished) {
          co_return std::unexpected(other_error(finished.error()));
        }
        ended_ = true;
        continue;
      }
      const auto fed = parser_.feed(*piece, events_);
      if (!fed) {
        co_return std::unexpected(other_error(fed.error()));
      }
    }
    co_return std::move(events_[next_++]);
  }

private:
  BodyReader &body_;
  mu::api::MultipartParser parser_;
  std::vector<MultipartEvent> events_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

// Reads the form's fields into `form` and the archive into its file. With `until_password`
// (a remote peer, before anything is written or the command slot is taken) it stops once the
// "password" field has passed, and an archive before it fails the check at once.
class FormReader {
public:
  FormReader(FormEvents &events, Form &form, ArchiveFile &archive, ApiContext &ctx, const HttpRequest &request,
             const boost::asio::ip::address &peer)
      : events_(events), form_(form), archive_(archive), ctx_(ctx), gone_(request.gone), peer_(peer),
        local_(is_local_peer(peer)) {}

  boost::asio::awaitable<Outcome> read(bool until_password) {
    while (!(until_password && form_.password_checked)) {
      auto event = co_await events_.next();
      if (!event) {
        co_return std::unexpected(event.error());
      }
      switch (event->kind) {
      case MultipartEvent::Kind::PartStart: {
        if (!event->name) {
          co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
        }
        text_.clear();
        if (*event->name == "update.zip") {
          if (until_password) {
            co_return std::unexpected(ApiError(ApiError::Kind::BadPassword));
          }
          field_ = Field::Archive;
          form_.archive_seen = true;
          auto path = platform::path(ARCHIVE);
          auto open = [&archive = archive_, path] { return archive.open(path); };
          auto ran = co_await ctx_.requests->run(std::move(open), gone_);
          const auto opened = pool_outcome(std::move(ran));
          if (!opened) {
            co_return opened;
          }
        } else if (*event->name == "password") {
          field_ = Field::Password;
        } else if (*event->name == "checksum") {
          field_ = Field::Checksum;
        } else if (*event->name == "keepsettings") {
          field_ = Field::KeepSettings;
        } else {
          co_return std::unexpected(ApiError(ApiError::Kind::InvalidMultipart));
        }
        break;
      }
      case MultipartEvent::Kind::Data:
        if (field_ == Field::Archive) {
          auto write = [&archive = archive_, data = std::move(event->data)] { return archive.write(data); };
          auto ran = co_await ctx_.requests->run(std::move(write), gone_);
          const auto written = pool_outcome(std::move(ran));
          if (!written) {
            co_return written;
          }
        } else if (text_.size() + event->data.size() > TEXT_FIELD_LIMIT) {
          co_return std::unexpected(ApiError(ApiError::Kind::InvalidMultipart));
        } else {
          text_ += event->data;
        }
        break;
      case MultipartEvent::Kind::PartEnd: {
        const auto ended = co_await end_field();
        if (!ended) {
          co_return ended;
        }
        break;
      }
      case MultipartEvent::Kind::End:
        // A remote form without its password: refused by the check after the form.
        co_return Outcome{};
      }
    }
    co_return Outcome{};
  }

private:
  boost::asio::awaitable<Outcome> end_field() {
    const auto field = std::exchange(field_, std::nullopt);
    if (field == Field::Archive) {
      auto finish = [&archive = archive_] { return archive.finish(); };
      auto ran = co_await ctx_.requests->run(std::move(finish), gone_);
      auto digest = pool_outcome(std::move(ran));
      if (!digest) {
        co_return std::unexpected(digest.error());
      }
      form_.digest = std::move(*digest);
    } else if (field == Field::Password) {
      form_.password_checked = false;
      if (!local_) {
        const auto checked = co_await check_password(ctx_, peer_, text_, gone_);
        if (!checked) {
          co_return checked;
        }
        form_.password_checked = true;
      }
    } else if (field == Field::Checksum) {
      // Decoded untrimmed: a trailing line feed is no hex digit.
      form_.checksum = decode_hex(text_);
      if (!form_.checksum) {
        co_return std::unexpected(ApiError(ApiError::Kind::MissingParam));
      }
    } else if (text_ == "true" || text_ == "false") {
      form_.keep_settings = text_ == "true";
    }
    co_return Outcome{};
  }

  FormEvents &events_;
  Form &form_;
  ArchiveFile &archive_;
  ApiContext &ctx_;
  const platform::RequestGone gone_;
  const boost::asio::ip::address peer_;
  const bool local_;
  std::optional<Field> field_;
  std::string text_;
};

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

// Under the command slot: the rest of the form and the archive received and checked; an archive
// that does not pass is removed.
boost::asio::awaitable<Outcome> receive_update(FormReader &reader, const Form &form, const ApiContext &ctx,
                                               bool local) {
  // The bootable mark has moved: another update now would move it back.
  if (ctx.update_installed->load()) {
    co_return std::unexpected(ApiError(ApiError::Kind::LastCmdStillPending));
  }
  log->info("Updating System");
  auto outcome = co_await reader.read(false);
  if (outcome) {
    outcome = check_form(form, local);
  }
  if (outcome && !ctx.run_system_update) {
    outcome = std::unexpected(ApiError(ApiError::Kind::OsUpdateFailed));
  }
  if (!outcome) {
    std::error_code ignored;
    std::filesystem::remove(platform::path(ARCHIVE), ignored);
  }
  co_return outcome;
}

} // namespace

boost::asio::awaitable<Outcome> system_update_upload(const HttpRequest &request, ApiContext &ctx,
                                                     const std::string &boundary,
                                                     const boost::asio::ip::address &peer) {
  const bool local = is_local_peer(peer);
  Form form;
  FormEvents events(*request.body, boundary);
  ArchiveFile archive;
  FormReader reader(events, form, archive, ctx, request, peer);
  if (!local) {
    // A stranger holds nothing (no slot, no file) until the root password has passed.
    const auto authenticated = co_await reader.read(true);
    if (!authenticated) {
      co_return authenticated;
    }
    if (!form.password_checked) {
      co_return std::unexpected(ApiError(ApiError::Kind::BadPassword));
    }
  }
  auto task = [&ctx, &form](common::Sender<bool> done) {
    return ctx.run_system_update(
        ctx, SystemUpdateJob{platform::path(ARCHIVE).string(), std::move(done), form.keep_settings});
  };
  // From here the upload runs to its end, also when its peer goes: a failed archive is removed, a
  // good one handed to the update task, never left between the two.
  co_return co_await common::run_to_end(start_command(*ctx.cmd_slot, ctx.executor, "update system",
                                                      receive_update(reader, form, ctx, local), std::move(task)));
}

} // namespace kestrom::api
