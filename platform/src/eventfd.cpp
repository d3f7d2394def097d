/*
 * Owns one Linux eventfd counter opened close-on-exec. Moving transfers the descriptor and leaves
 * -1 behind, so only one object ever closes it. signal adds to the counter, and read waits up to a
 * timeout, then takes and resets the accumulated count. Calls interrupted by a signal (EINTR) are
 * retried, and other failures become an Error.
 */
#include "platform/eventfd.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

std::expected<EventFd, Error> EventFd::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  return EventFd(fd);
}

// -1 marks a moved-from object, so its destructor closes nothing.
EventFd::EventFd(EventFd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

EventFd &EventFd::operator=(EventFd &&other) noexcept {
  // Without this guard, self-assignment would close the descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

EventFd::~EventFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::expected<EventFd, Error> EventFd::duplicate() const {
  // The new number refers to the same eventfd, so both objects share one counter, and
  // close-on-exec is kept.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(last_os_error());
  }
  return EventFd(fd);
}

std::expected<void, Error> EventFd::signal(std::uint64_t count) const {
  while (::write(fd_, &count, sizeof count) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return {};
}

std::expected<std::uint64_t, Error> EventFd::read(std::chrono::milliseconds timeout) const {
  pollfd p{fd_, POLLIN, 0};
  int ready = 0;
  // poll waits without limit for a negative timeout and returns at once for zero.
  while ((ready = ::poll(&p, 1, static_cast<int>(timeout.count()))) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  if (ready == 0) {
    // An eventfd read yields a nonzero count, so 0 here can only mean the timeout passed.
    return 0;
  }
  std::uint64_t count = 0;
  // Without EFD_SEMAPHORE, the read returns the whole count and resets the counter to zero.
  while (::read(fd_, &count, sizeof count) < 0) {
    if (errno != EINTR) {
      return std::unexpected(last_os_error());
    }
  }
  return count;
}

} // namespace platform
