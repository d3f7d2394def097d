#include "platform/process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char *DEV_NULL = "/dev/null";

} // namespace

void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free number is taken, which is `fd` itself.
    const int opened = ::open(DEV_NULL, O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::expected<void, std::error_code> standard_streams_to_null() {
  const int null = ::open(DEV_NULL, O_RDWR);
  if (null < 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::dup2(null, fd) < 0) {
      const std::error_code error(errno, std::system_category());
      ::close(null);
      return std::unexpected(error);
    }
  }
  if (null > STDERR_FILENO) {
    ::close(null);
  }
  return {};
}

} // namespace platform
