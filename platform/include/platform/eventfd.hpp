#pragma once
// A Linux eventfd: a counter that one side raises and the other reads and resets. The
// co-processor bridge registers one per shared buffer with the rpmsg-sdb driver.

#include <chrono>
#include <cstdint>
#include <expected>

#include "platform/error.hpp"

namespace platform {

class EventFd {
public:
  // A new eventfd with counter 0 and no flags.
  static std::expected<EventFd, Error> create();

  EventFd(EventFd &&other) noexcept;
  EventFd &operator=(EventFd &&other) noexcept;
  EventFd(const EventFd &) = delete;
  EventFd &operator=(const EventFd &) = delete;
  ~EventFd();

  [[nodiscard]] int fd() const { return fd_; }

  // A second descriptor of the same counter, as a driver holds one of a registered eventfd.
  [[nodiscard]] std::expected<EventFd, Error> duplicate() const;

  // Adds `count` to the counter.
  std::expected<void, Error> signal(std::uint64_t count = 1) const;

  // Waits up to `timeout` for a non-zero counter, returns it and resets it to 0; returns 0 when
  // nothing arrived in time (a zero timeout only looks).
  std::expected<std::uint64_t, Error> read(std::chrono::milliseconds timeout) const;

private:
  explicit EventFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace platform
