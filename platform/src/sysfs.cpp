#include "platform/sysfs.hpp"

#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace platform::sysfs {
namespace {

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

// Reads `file` until `stop` says the text so far is enough, or to its end.
template <typename Stop> std::expected<std::string, Error> read_until(const std::filesystem::path &file, Stop stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (!stop(text)) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const auto error = last_os_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) {
      break;
    }
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

} // namespace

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
  auto text = read_until(file, [](const std::string &so_far) { return so_far.find('\n') != std::string::npos; });
  if (text) {
    if (const auto end = text->find('\n'); end != std::string::npos) {
      text->resize(end + 1);
    }
  }
  return text;
}

std::expected<std::string, Error> read(const std::filesystem::path &file) {
  return read_until(file, [](const std::string &) { return false; });
}

std::expected<OpenFile, Error> OpenFile::open(const std::filesystem::path &file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  return OpenFile(fd);
}

OpenFile::OpenFile(OpenFile &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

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

std::expected<void, Error> OpenFile::write(std::string_view text) { return write_once(fd_, text); }

} // namespace platform::sysfs
