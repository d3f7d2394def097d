/*
 * Writes files whole by way of a temporary sibling, fsync, rename and a directory fsync, and reads
 * them whole or in part. An optional BeforeFlash hook runs before each fsync and each read.
 * write_locked_file_atomic also keeps the new file open under an exclusive flock.
 * remove_stale_temp_files deletes siblings whose names match what temp_name makes.
 */
#include "common/file.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os_error.hpp"

namespace common {
namespace {

// A write that took nothing: no errno, the system's own words for it.
class NothingWrittenCategory final : public std::error_category {
public:
  const char *name() const noexcept override { return "nothing written"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

// Its value is EIO for the code that takes any error's value for an errno.
std::error_code nothing_written() {
  // Static, so every call returns the same category object; error_code equality compares
  // categories by address.
  static const NothingWrittenCategory category;
  return {EIO, category};
}

std::mutex &before_flash_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const BeforeFlash> &before_flash() {
  static std::shared_ptr<const BeforeFlash> step;
  return step;
}

// The hook is copied under the mutex and called after the mutex is released, so a hook that blocks
// or calls set_before_flash does not deadlock, and replacing the hook cannot destroy it mid-call.
void wait_for_flash(FlashStep what) {
  std::shared_ptr<const BeforeFlash> step;
  {
    std::lock_guard lock(before_flash_mutex());
    step = before_flash();
  }
  if (step && *step) {
    (*step)(what);
  }
}

// The hook runs once, and only then is fsync retried for as long as it fails with EINTR.
int fsync_retrying(int fd) {
  wait_for_flash(FlashStep::Sync);
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

constexpr std::string_view TEMP_SUFFIX = ".tmp";
constexpr std::size_t TEMP_HEX_DIGITS = 16;

// The name is hidden and kept in the same folder so that the rename stays on one filesystem, e.g.
// "conf.json" becomes ".conf.json.<16 hex digits>.tmp".
std::filesystem::path temp_name(const std::filesystem::path &path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return path.parent_path() / fmt::format(".{}.{:016x}{}", path.filename().string(), rng(), TEMP_SUFFIX);
}

// A name temp_name gives for a file named `file`.
bool is_temp_name(std::string_view name, std::string_view file) {
  // The exact length is checked first; for file "a" that is 3 + 16 + 4 = 23 characters.
  const std::string prefix = fmt::format(".{}.", file);
  if (name.size() != prefix.size() + TEMP_HEX_DIGITS + TEMP_SUFFIX.size() || !name.starts_with(prefix) ||
      !name.ends_with(TEMP_SUFFIX)) {
    return false;
  }
  const auto digits = name.substr(prefix.size(), TEMP_HEX_DIGITS);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

// Loops over short writes until everything is taken. EINTR is retried, which relies on the
// callback leaving errno set. A return of 0 is made an error so that the loop cannot spin.
std::expected<void, std::error_code> write_all(std::string_view content,
                                               const std::function<ssize_t(const char *, std::size_t)> &write) {
  while (!content.empty()) {
    const ssize_t n = write(content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(last_os_error_code());
    }
    if (n == 0) {
      return std::unexpected(nothing_written());
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// *written is added to, never reset, and counts bytes accepted even when a later write fails.
std::expected<void, std::error_code> write_all(int fd, std::string_view content, std::size_t *written) {
  return write_all(content, [fd, written](const char *data, std::size_t size) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0 && written != nullptr) {
      *written += static_cast<std::size_t>(n);
    }
    return n;
  });
}

std::expected<int, std::error_code> open_file(const std::filesystem::path &path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is always added to the caller's flags.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      return fd;
    }
    if (errno != EINTR) {
      return std::unexpected(last_os_error_code());
    }
  }
}

// Resolves a symbolic link so that temporaries beside its target are found, using the path as
// given if that fails. An iteration error ends the loop quietly; only regular files that were
// actually removed are counted.
std::size_t remove_stale_temp_files(const std::filesystem::path &path) {
  std::error_code ec;
  const auto target = std::filesystem::weakly_canonical(path, ec);
  const auto &file = ec ? path : target;
  auto folder = file.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  const std::string name = file.filename().string();
  std::size_t removed = 0;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (is_temp_name(it->path().filename().string(), name) && it->is_regular_file(type_error) &&
        std::filesystem::remove(it->path(), type_error)) {
      ++removed;
    }
  }
  return removed;
}

namespace {

enum class Lock { None, Keep };

// The new file's descriptor, locked and open, with Lock::Keep; -1 otherwise.
std::expected<int, std::error_code> replace_file(const std::filesystem::path &link, std::string_view content,
                                                 mode_t mode, Umask umask, Lock lock) {
  // Replace the file a symbolic link points to, not the link itself.
  std::error_code resolve_error;
  const auto path = std::filesystem::weakly_canonical(link, resolve_error);
  if (resolve_error) {
    return std::unexpected(resolve_error);
  }
  const auto tmp = temp_name(path);
  // O_EXCL fails if the random name already exists, so an existing file is never opened in its
  // place.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(last_os_error_code());
  }
  // Every failure before the rename closes and unlinks the temporary, so no partial file is left
  // behind.
  auto fail = [&](std::error_code ec) -> std::expected<int, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // LOCK_NB makes a held lock an immediate failure instead of a wait.
  if (lock == Lock::Keep && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return fail(last_os_error_code());
  }
  // The mode given to open is reduced by the process umask; fchmod sets it exactly when
  // Umask::Ignored.
  if (umask == Umask::Ignored && ::fchmod(fd, mode) != 0) {
    return fail(last_os_error_code());
  }
  if (auto written = write_all(fd, content); !written) {
    return fail(written.error());
  }
  // The data is synced before the rename, so after a crash the final name holds either the old
  // content or the whole new content.
  if (fsync_retrying(fd) != 0) {
    return fail(last_os_error_code());
  }
  // A failing close can report a failed write, so it is checked before the rename makes the file
  // visible.
  if (lock == Lock::None && ::close(fd) != 0) {
    const auto ec = last_os_error_code();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  const int kept = lock == Lock::Keep ? fd : -1;
  // With Lock::Keep the descriptor stays open and locked across the rename, so the lock is held on
  // the file under its final name.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const auto ec = last_os_error_code();
    if (kept >= 0) {
      ::close(kept);
    }
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  auto folder = path.parent_path();
  if (folder.empty()) {
    folder = ".";
  }
  // Syncing the folder makes the rename itself durable. A failure here comes after the file has
  // already been replaced, so nothing is unlinked.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int rc = dir < 0 ? -1 : fsync_retrying(dir);
  const auto ec = rc != 0 ? last_os_error_code() : std::error_code{};
  if (dir >= 0) {
    ::close(dir);
  }
  if (rc != 0) {
    if (kept >= 0) {
      ::close(kept);
    }
    return std::unexpected(ec);
  }
  return kept;
}

} // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path &path, std::string_view content,
                                                       mode_t mode, Umask umask) {
  // The -1 descriptor from Lock::None is dropped; only success or the error matters.
  const auto replaced = replace_file(path, content, mode, umask, Lock::None);
  if (!replaced) {
    return std::unexpected(replaced.error());
  }
  return {};
}

std::expected<int, std::error_code> write_locked_file_atomic(const std::filesystem::path &path,
                                                             std::string_view content, mode_t mode) {
  return replace_file(path, content, mode, Umask::Applies, Lock::Keep);
}

// Callers already running keep the old hook alive through their shared_ptr copy; the previous hook
// is returned, or an empty one if none was set.
BeforeFlash set_before_flash(BeforeFlash step) {
  auto next = std::make_shared<const BeforeFlash>(std::move(step));
  std::lock_guard lock(before_flash_mutex());
  auto old = std::exchange(before_flash(), std::move(next));
  return old ? *old : BeforeFlash();
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path &path) {
  // A length of max_size means read until end of file.
  return read_file_part(path, 0, std::string().max_size());
}

std::expected<std::string, std::error_code> read_file_part(const std::filesystem::path &path, std::uint64_t offset,
                                                           std::size_t length) {
  wait_for_flash(FlashStep::Read);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error_code());
  }
  // An offset of 0 skips the seek.
  if (offset > 0 && ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    const auto ec = last_os_error_code();
    ::close(fd);
    return std::unexpected(ec);
  }
  std::string out;
  char buf[8192];
  while (out.size() < length) {
    // Each read asks for no more than the bytes still wanted, up to the 8192-byte buffer.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, length - out.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const auto ec = last_os_error_code();
      ::close(fd);
      return std::unexpected(ec);
    }
    if (n == 0) {
      // End of file stops early, so the result can be shorter than length.
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

} // namespace common
