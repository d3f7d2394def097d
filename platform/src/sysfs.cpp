/*
 * Reads and writes small files such as kernel attributes, returning errors as values. Every read
 * goes through Source: it first looks the exact path up in a process-wide table of readers that
 * ServedFile registers, and otherwise opens the real file read-only. read and read_line pull
 * sequential chunks through read_until, while read_at uses positioned reads until its buffer is
 * full. write truncates the file and makes one write call, and OpenFile keeps a read-write
 * descriptor open for repeated single writes that neither create nor truncate the file.
 */
#include "platform/sysfs.hpp"

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace platform::sysfs {
namespace {

// Makes one write call, repeated only when a signal interrupts it. A short write is not continued
// but becomes an I/O error, so the caller either has all of `text` written or an error; for
// example, 5 bytes asked and 3 written gives io_error.
std::expected<void, Error> write_once(int fd, std::string_view text) {
  ssize_t n = 0;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return std::unexpected(last_os_error());
  }
  if (static_cast<std::size_t>(n) != text.size()) {
    return std::unexpected(os_error(std::make_error_code(std::errc::io_error)));
  }
  return {};
}

// Guards served_files; lookups in Source::open and registration and removal by ServedFile all take
// it.
std::mutex served_mutex;
// Keyed by path, compared as written, so another spelling of the same file is not matched.
std::map<std::filesystem::path, ServedFile::Read> served_files;

// A file opened for reading, or the reader the simulated machine serves it with; read as pread(2).
class Source {
public:
  // A served reader wins over the real file. The inner block releases the lock before the system
  // open.
  static std::expected<Source, Error> open(const std::filesystem::path &file) {
    {
      std::lock_guard lock(served_mutex);
      if (const auto found = served_files.find(file); found != served_files.end()) {
        // An fd of -1 marks a served source, so the destructor closes nothing.
        return Source(-1, found->second);
      }
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(last_os_error());
    }
    return Source(fd, {});
  }

  // The moved-from object keeps fd -1, so exactly one Source closes a descriptor.
  Source(Source &&other) noexcept : fd_(std::exchange(other.fd_, -1)), served_(std::move(other.served_)) {}
  Source &operator=(Source &&) = delete;
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;
  ~Source() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  // The bytes at `offset`, as many as come at once: none at the end. `Sequential` reads on from
  // where the last read ended instead: a whole-file read of a pipe or any attribute that cannot
  // seek, where pread fails.
  enum class At : bool { Offset, Sequential };
  // A served reader always receives the offset, even in Sequential mode, and its error code is
  // wrapped as an OS error.
  std::expected<std::size_t, Error> read(std::uint64_t offset, std::span<std::uint8_t> out, At at = At::Offset) const {
    if (served_) {
      auto got = served_(offset, out);
      return got ? std::expected<std::size_t, Error>(*got) : std::unexpected(os_error(got.error()));
    }
    for (;;) {
      const ssize_t n = at == At::Sequential ? ::read(fd_, out.data(), out.size())
                                             : ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      if (n >= 0) {
        return static_cast<std::size_t>(n);
      }
      if (errno != EINTR) {
        return std::unexpected(last_os_error());
      }
    }
  }

private:
  Source(int fd, ServedFile::Read served) : fd_(fd), served_(std::move(served)) {}

  int fd_ = -1;
  ServedFile::Read served_;
};

// Reads `file` until `stop` says the text so far is enough, or to its end.
template <typename Stop> std::expected<std::string, Error> read_until(const std::filesystem::path &file, Stop stop) {
  // `stop` is checked before each read, so a stop already true on empty text reads nothing. A read
  // of 0 bytes is the end of the file.
  auto source = Source::open(file);
  if (!source) {
    return std::unexpected(source.error());
  }
  std::string text;
  std::array<std::uint8_t, 4096> chunk{};
  while (!stop(text)) {
    // The offset passed is the text gathered so far, so a served reader sees its position advance.
    const auto n = source->read(text.size(), chunk, Source::At::Sequential);
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      break;
    }
    text.append(reinterpret_cast<const char *>(chunk.data()), *n);
  }
  return text;
}

} // namespace

// Create::Yes adds O_CREAT with mode 0666, which the umask still narrows. Without it, a missing
// file fails with ENOENT. The write result is returned after the descriptor is closed.
std::expected<void, Error> write(const std::filesystem::path &file, std::string_view text, Create create) {
  const int flags = O_WRONLY | O_TRUNC | O_CLOEXEC | (create == Create::Yes ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  const auto written = write_once(fd, text);
  ::close(fd);
  return written;
}

std::expected<std::string, Error> read_line(const std::filesystem::path &file) {
  // A chunk may run past the first newline, so the text is cut after it. For example, "a\nb\n"
  // becomes "a\n". Text with no newline is returned whole.
  auto text = read_until(file, [](const std::string &so_far) { return so_far.find('\n') != std::string::npos; });
  if (text) {
    if (const auto end = text->find('\n'); end != std::string::npos) {
      text->resize(end + 1);
    }
  }
  return text;
}

std::expected<std::string, Error> read(const std::filesystem::path &file) {
  // Never stops early: reads to the end.
  return read_until(file, [](const std::string &) { return false; });
}

// Refills from offset+done until `out` is full. End of file before that is io_error: for example,
// a 10-byte file, offset 7, 4 bytes wanted gives 3 bytes, then 0, then io_error.
std::expected<void, Error> read_at(const std::filesystem::path &file, std::uint64_t offset,
                                   std::span<std::uint8_t> out) {
  auto source = Source::open(file);
  if (!source) {
    return std::unexpected(source.error());
  }
  for (std::size_t done = 0; done < out.size();) {
    const auto n = source->read(offset + done, out.subspan(done));
    if (!n) {
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(os_error(std::make_error_code(std::errc::io_error)));
    }
    done += *n;
  }
  return {};
}

ServedFile::ServedFile(std::filesystem::path file, Read read) : file_(std::move(file)) {
  std::lock_guard lock(served_mutex);
  // A second ServedFile for the same path replaces the reader; each destructor erases whatever
  // entry the path holds at that time.
  served_files.insert_or_assign(file_, std::move(read));
}

ServedFile::~ServedFile() {
  std::lock_guard lock(served_mutex);
  served_files.erase(file_);
}

// Opened without O_CREAT or O_TRUNC: a missing file fails and the content is kept.
std::expected<OpenFile, Error> OpenFile::open(const std::filesystem::path &file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  return OpenFile(fd);
}

OpenFile::OpenFile(OpenFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes its own descriptor before taking the other's; self-assignment changes nothing.
OpenFile &OpenFile::operator=(OpenFile &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// One write at the descriptor's current position, which is 0 on a fresh open, so it overwrites
// from the start.
std::expected<void, Error> OpenFile::write(std::string_view text) { return write_once(fd_, text); }

} // namespace platform::sysfs
