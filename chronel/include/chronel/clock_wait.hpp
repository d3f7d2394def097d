#pragma once
// Waits at boot until the real-time clock shows a plausible date: a UTC year of 2020 or later.
// The clock is read at most 300 times, one second apart; when every reading is earlier, the tool
// prints "Missing network connection" (whoever sets the clock needs the network), pauses one more
// second and gives up. It never sets the clock itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <system_error>

#include "chronel/clock_wait_error.hpp"

namespace chronel {

inline constexpr std::chrono::year THRESHOLD_YEAR{2020};
inline constexpr unsigned MAX_READINGS = 300;
inline constexpr std::chrono::seconds PAUSE{1};       // between two readings
inline constexpr std::chrono::seconds FINAL_PAUSE{1}; // after the give-up line
inline constexpr std::string_view GIVE_UP_LINE = "Missing network connection\n";

// One reading of the real-time clock since 1970-01-01T00:00:00Z; `nanoseconds` is in
// [0, 1e9), so a reading before the epoch has negative `seconds`.
struct Reading {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

class Clock {
public:
  virtual ~Clock() = default;
  virtual Reading now() = 0;
};

// Pauses for the whole `duration`: a pause interrupted by a signal goes on for the time left.
class Sleeper {
public:
  virtual ~Sleeper() = default;
  virtual std::expected<void, std::error_code> sleep(std::chrono::nanoseconds duration) = 0;
};

// Writes all of `text` or fails with the system error.
class Output {
public:
  virtual ~Output() = default;
  virtual std::expected<void, std::error_code> write(std::string_view text) = 0;
};

// The proleptic Gregorian UTC year of a reading (its day is the floor of seconds / 86400).
// BeforeEpoch for a negative reading, DateOutOfRange past the end of year 32767.
[[nodiscard]] std::expected<std::chrono::year, ClockWaitError> utc_year(const Reading &reading);

enum class Outcome {
  Passed, // a reading in 2020 or later; nothing was written
  GaveUp, // 300 earlier readings; the give-up line was written (or dropped, see below)
};

// The whole tool. A closed output (EBADF) drops the give-up line without an error; any other
// write failure is PrintFailed. Errors stop at once, without a further reading or pause.
[[nodiscard]] std::expected<Outcome, ClockWaitError> wait_for_clock(Clock &clock, Sleeper &sleeper, Output &output);

} // namespace chronel
