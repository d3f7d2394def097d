/*
 * Checks wait_for_clock against a fake machine whose wall clock gains one second per pause, then
 * checks utc_year on known dates and bounds, then the texts of ClockWaitError. Each case fixes the
 * start reading, any clock set during a given pause and any failing write or pause. It then
 * compares the outcome and the counts of readings, pauses and written text.
 */
#include "chronel/clock_wait.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace chronel {
namespace {

using namespace std::chrono_literals;
using Kind = ClockWaitError::Kind;

constexpr std::int64_t YEAR_2019_LAST_SECOND = 1577836799; // 2019-12-31T23:59:59Z
constexpr std::int64_t YEAR_2020_FIRST_SECOND = 1577836800;
// The first second utc_year rejects with DateOutOfRange; one second earlier still reads as year
// 32767.
constexpr std::int64_t YEAR_32768_FIRST_SECOND = 971890963200;

// A machine whose wall clock moves only when the tool pauses; every reading, pause and write is
// recorded in order.
struct FakeMachine : Clock, Sleeper, Output {
  Reading clock;
  std::map<unsigned, Reading> set_after_pause; // someone sets the clock during pause n (1-based)
  std::optional<std::error_code> write_error;
  std::optional<std::pair<unsigned, std::error_code>> sleep_error; // pause n fails

  unsigned readings = 0;
  unsigned pauses = 0;
  std::string written;
  std::vector<char> trace; // 'R' reading, 'S' pause, 'W' write

  Reading now() override {
    ++readings;
    trace.push_back('R');
    return clock;
  }

  // Every pause must ask for exactly one second. A pause is counted before the scripted failure is
  // checked, so a failing pause n leaves `pauses` at n. Otherwise the clock gains a second, and a
  // scheduled set then overrides it, so the next reading sees the set value.
  std::expected<void, std::error_code> sleep(std::chrono::nanoseconds duration) override {
    EXPECT_EQ(duration, 1s);
    ++pauses;
    trace.push_back('S');
    if (sleep_error && sleep_error->first == pauses) {
      return std::unexpected(sleep_error->second);
    }
    clock.seconds += 1;
    if (auto set = set_after_pause.find(pauses); set != set_after_pause.end()) {
      clock = set->second;
    }
    return {};
  }

  // The write is traced even when it fails, but text is kept only on success, so a failed write
  // leaves `written` empty.
  std::expected<void, std::error_code> write(std::string_view text) override {
    trace.push_back('W');
    if (write_error) {
      return std::unexpected(*write_error);
    }
    written += text;
    return {};
  }
};

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

// `result` holds the expected outcome or, as its error, the expected error kind; the last three
// fields are what the machine must show afterwards.
struct WaitCase {
  const char *name;
  Reading start;
  std::map<unsigned, Reading> set_after_pause;
  std::optional<std::error_code> write_error;
  std::optional<std::pair<unsigned, std::error_code>> sleep_error;
  // expected
  std::expected<Outcome, Kind> result;
  unsigned readings;
  unsigned pauses;
  std::string written;
};

TEST(WaitForClock, WorkedCasesAndEdges) {
  const std::string line = "Missing network connection\n";
  // Worked case: the last second of 2019 reads as 2019, and one pause moves it to the first second
  // of 2020, giving 2 readings and 1 pause. With ENOSPC the line fails after the 300th reading, so
  // the 300th pause never runs. With EBADF the line is dropped and the tool still gives up.
  const std::vector<WaitCase> cases = {
      {"already 2020", {YEAR_2020_FIRST_SECOND, 0}, {}, {}, {}, Outcome::Passed, 1, 0, ""},
      {"far future", {YEAR_32768_FIRST_SECOND - 1, 999'999'999}, {}, {}, {}, Outcome::Passed, 1, 0, ""},
      {"last second of 2019", {YEAR_2019_LAST_SECOND, 0}, {}, {}, {}, Outcome::Passed, 2, 1, ""},
      {"nanoseconds do not round up", {YEAR_2019_LAST_SECOND, 999'999'999}, {}, {}, {}, Outcome::Passed, 2, 1, ""},
      {"set while waiting", {0, 0}, {{5, {1700000000, 0}}}, {}, {}, Outcome::Passed, 6, 5, ""},
      {"set before the last reading",
       {0, 0},
       {{299, {YEAR_2020_FIRST_SECOND, 0}}},
       {},
       {},
       Outcome::Passed,
       300,
       299,
       ""},
      {"never set", {0, 0}, {}, {}, {}, Outcome::GaveUp, 300, 300, line},
      {"stuck in 2019", {YEAR_2019_LAST_SECOND - 1000, 0}, {}, {}, {}, Outcome::GaveUp, 300, 300, line},
      {"closed stdout drops the line", {0, 0}, {}, errno_code(EBADF), {}, Outcome::GaveUp, 300, 300, ""},
      {"before the epoch", {-1, 999'999'999}, {}, {}, {}, std::unexpected(Kind::BeforeEpoch), 1, 0, ""},
      {"set back before the epoch", {0, 0}, {{3, {-86400, 0}}}, {}, {}, std::unexpected(Kind::BeforeEpoch), 4, 3, ""},
      {"past the calendar", {YEAR_32768_FIRST_SECOND, 0}, {}, {}, {}, std::unexpected(Kind::DateOutOfRange), 1, 0, ""},
      {"full stdout", {0, 0}, {}, errno_code(ENOSPC), {}, std::unexpected(Kind::PrintFailed), 300, 299, ""},
      {"pause fails", {0, 0}, {}, {}, std::pair{3u, errno_code(EINVAL)}, std::unexpected(Kind::SleepFailed), 3, 3, ""},
      {"last pause fails",
       {0, 0},
       {},
       {},
       std::pair{300u, errno_code(EFAULT)},
       std::unexpected(Kind::SleepFailed),
       300,
       300,
       line},
  };
  // A fresh machine per case, passed as clock, sleeper and output alike, so all three share one
  // trace.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine machine;
    machine.clock = c.start;
    machine.set_after_pause = c.set_after_pause;
    machine.write_error = c.write_error;
    machine.sleep_error = c.sleep_error;

    const auto result = wait_for_clock(machine, machine, machine);

    // Asserting first keeps the dereference or error() below on the side that actually holds it.
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_EQ(result.error().kind, c.result.error());
    }
    EXPECT_EQ(machine.readings, c.readings);
    EXPECT_EQ(machine.pauses, c.pauses);
    EXPECT_EQ(machine.written, c.written);
  }
}

TEST(WaitForClock, GivingUpWritesTheLineBetweenTheLastReadingAndTheLastPause) {
  // Starting at the epoch the clock never reaches 2020, so the tool takes every reading.
  FakeMachine machine;
  ASSERT_EQ(wait_for_clock(machine, machine, machine), Outcome::GaveUp);

  std::vector<char> expected;
  for (unsigned i = 0; i < MAX_READINGS - 1; ++i) {
    expected.insert(expected.end(), {'R', 'S'});
  }
  // The line lands after the final reading and before the final pause, which still runs.
  expected.insert(expected.end(), {'R', 'W', 'S'});
  EXPECT_EQ(machine.trace, expected);
}

// Beyond the kind, each failure keeps the system error it came from, compared here through
// std::errc.
TEST(WaitForClock, FailuresCarryTheSystemError) {
  FakeMachine full;
  full.write_error = errno_code(ENOSPC);
  const auto print = wait_for_clock(full, full, full);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error().code, std::errc::no_space_on_device);

  FakeMachine broken;
  broken.sleep_error = std::pair{1u, errno_code(EINVAL)};
  const auto pause = wait_for_clock(broken, broken, broken);
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().code, std::errc::invalid_argument);
}

// Includes a leap day and both sides of the 2019/2020 boundary; the last nanosecond of a day or
// year stays in it.
TEST(UtcYear, KnownDates) {
  using std::chrono::year;
  const std::vector<std::pair<Reading, year>> vectors = {
      {{0, 0}, year{1970}},
      {{86399, 999'999'999}, year{1970}},
      {{951782400, 0}, year{2000}}, // 2000-02-29
      {{YEAR_2019_LAST_SECOND, 999'999'999}, year{2019}},
      {{YEAR_2020_FIRST_SECOND, 0}, year{2020}},
      {{4102444800, 0}, year{2100}},
      {{253402300799, 0}, year{9999}},
      {{YEAR_32768_FIRST_SECOND - 1, 0}, year{32767}},
  };
  for (const auto &[reading, expected] : vectors) {
    SCOPED_TRACE(reading.seconds);
    EXPECT_EQ(utc_year(reading), expected);
  }
}

// Both ends of int64 are rejected without wrapping. Any negative second is BeforeEpoch, and
// anything from the first second of year 32768 on is DateOutOfRange.
TEST(UtcYear, OutsideTheCalendar) {
  const std::vector<std::pair<Reading, Kind>> vectors = {
      {{-1, 999'999'999}, Kind::BeforeEpoch},
      {{INT64_MIN, 0}, Kind::BeforeEpoch},
      {{YEAR_32768_FIRST_SECOND, 0}, Kind::DateOutOfRange},
      {{INT64_MAX, 999'999'999}, Kind::DateOutOfRange},
  };
  for (const auto &[reading, expected] : vectors) {
    SCOPED_TRACE(reading.seconds);
    const auto year = utc_year(reading);
    ASSERT_FALSE(year);
    EXPECT_EQ(year.error().kind, expected);
  }
}

// Display text comes from the fmt formatter; debug() gives the kind name and, for system errors,
// the errno name too.
TEST(ClockWaitError, Texts) {
  const std::vector<std::tuple<ClockWaitError, std::string, std::string>> texts = {
      {{Kind::BeforeEpoch}, "system time before Unix epoch", "BeforeEpoch"},
      {{Kind::DateOutOfRange}, "system time past the last representable date", "DateOutOfRange"},
      {{Kind::PrintFailed, errno_code(ENOSPC)},
       "failed printing to stdout: No space left on device",
       "PrintFailed(ENOSPC: No space left on device)"},
      {{Kind::SleepFailed, errno_code(EINVAL)},
       "sleep failed: Invalid argument",
       "SleepFailed(EINVAL: Invalid argument)"},
  };
  for (const auto &[error, display, debug_text] : texts) {
    EXPECT_EQ(fmt::format("{}", error), display);
    EXPECT_EQ(debug(error), debug_text);
  }
}

} // namespace
} // namespace chronel
