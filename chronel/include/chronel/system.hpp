#pragma once
// The tool's real clock, pause and standard output.

#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include "chronel/clock_wait.hpp"

namespace chronel {

// CLOCK_REALTIME, the wall clock that the boot sequence waits on.
class SystemClock final : public Clock {
public:
  Reading now() override;
};

// One relative sleep request: 0 when the time has passed, otherwise the error number, with the
// time left in `remaining` after EINTR (the contract of clock_nanosleep).
using NanosleepFn = std::function<int(const timespec &request, timespec &remaining)>;

// clock_nanosleep on CLOCK_MONOTONIC, so that setting the wall clock does not change a pause.
int monotonic_nanosleep(const timespec &request, timespec &remaining);

class SystemSleeper final : public Sleeper {
public:
  explicit SystemSleeper(NanosleepFn nanosleep = monotonic_nanosleep) : nanosleep_(std::move(nanosleep)) {}
  std::expected<void, std::error_code> sleep(std::chrono::nanoseconds duration) override;

private:
  NanosleepFn nanosleep_;
};

// Writes to a file descriptor, retrying after EINTR and partial writes.
class FdOutput final : public Output {
public:
  explicit FdOutput(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write(std::string_view text) override;

private:
  int fd_;
};

} // namespace chronel
