/*
 * Helpers for the standard streams and child processes. They fill closed descriptors 0–2 with
 * /dev/null, redirect all three to it, and wait for a child's exit status, retrying when
 * interrupted by a signal.
 */
#include "platform/process.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char *DEV_NULL = "/dev/null";

} // namespace

void open_closed_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Descriptors that are open, or whose check failed for any reason other than EBADF, are left
    // alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lowest free number is taken, which is `fd` itself.
    const int opened = ::open(DEV_NULL, O_RDWR);
    // If another number came back, dup2 moves it onto fd.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

std::expected<void, Error> standard_streams_to_null() {
  const int null = ::open(DEV_NULL, O_RDWR);
  if (null < 0) {
    return std::unexpected(last_os_error());
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::dup2(null, fd) < 0) {
      const auto error = last_os_error();
      ::close(null);
      return std::unexpected(error);
    }
  }
  // If null itself landed on 0–2, it is now one of the standard streams and must stay open.
  if (null > STDERR_FILENO) {
    ::close(null);
  }
  return {};
}

std::expected<int, Error> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  // This is the raw wait status, which callers decode with the W* macros.
  return status;
}

} // namespace platform
