/*
 * Binds the tool's clock, sleeper and output to the operating system. Readings come from the wall
 * clock, pauses run on the monotonic clock through a replaceable nanosleep function, and text goes
 * to a file descriptor.
 */
#include "chronel/system.hpp"

#include <ctime>

#include "common/file.hpp"

namespace chronel {

Reading SystemClock::now() {
  timespec now{};
  // CLOCK_REALTIME always exists and `now` is valid, so this call cannot fail.
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Reading{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int64_t>(now.tv_nsec)};
}

int monotonic_nanosleep(const timespec &request, timespec &remaining) {
  return ::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining);
}

std::expected<void, std::error_code> SystemSleeper::sleep(std::chrono::nanoseconds duration) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
  timespec request{static_cast<time_t>(whole.count()), static_cast<long>((duration - whole).count())};
  for (;;) {
    timespec remaining{};
    const int result = nanosleep_(request, remaining);
    if (result == 0) {
      return {};
    }
    if (result != EINTR) {
      return std::unexpected(std::error_code(result, std::generic_category()));
    }
    // clock_nanosleep returns the error number instead of setting errno, and on EINTR fills
    // `remaining`, so a 1 s pause cut at 0.75 s resumes asking for 0.25 s.
    request = remaining;
  }
}

std::expected<void, std::error_code> FdOutput::write(std::string_view text) { return common::write_all(fd_, text); }

} // namespace chronel
