#include "chronel/clock_wait.hpp"

#include <cerrno>

namespace chronel {
namespace {

using namespace std::chrono;

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The calendar's last day; libstdc++ wraps the year of any later day.
constexpr std::int64_t LAST_DAY = sys_days{year::max() / December / 31}.time_since_epoch().count();

} // namespace

std::expected<year, ClockWaitError> utc_year(const Reading &reading) {
  if (reading.seconds < 0) {
    return std::unexpected(ClockWaitError{ClockWaitError::Kind::BeforeEpoch});
  }
  // Not negative here, so the quotient's truncation is its floor.
  const auto day = reading.seconds / SECONDS_PER_DAY;
  if (day > LAST_DAY) {
    return std::unexpected(ClockWaitError{ClockWaitError::Kind::DateOutOfRange});
  }
  return year_month_day{sys_days{days{day}}}.year();
}

std::expected<Outcome, ClockWaitError> wait_for_clock(Clock &clock, Sleeper &sleeper, Output &output) {
  for (unsigned counter = 0;; ++counter) {
    const auto year = utc_year(clock.now());
    if (!year) {
      return std::unexpected(year.error());
    }
    if (*year >= THRESHOLD_YEAR) {
      return Outcome::Passed;
    }
    if (counter == MAX_READINGS - 1) {
      break;
    }
    if (auto paused = sleeper.sleep(PAUSE); !paused) {
      return std::unexpected(ClockWaitError{ClockWaitError::Kind::SleepFailed, paused.error()});
    }
  }
  // A boot script may run us with standard output closed; the line then has nowhere to go.
  if (auto written = output.write(GIVE_UP_LINE); !written && written.error() != std::errc::bad_file_descriptor) {
    return std::unexpected(ClockWaitError{ClockWaitError::Kind::PrintFailed, written.error()});
  }
  if (auto paused = sleeper.sleep(FINAL_PAUSE); !paused) {
    return std::unexpected(ClockWaitError{ClockWaitError::Kind::SleepFailed, paused.error()});
  }
  return Outcome::GaveUp;
}

} // namespace chronel
