/*
 * Checks the pure pieces of a log line: its layout for each level with and without colour, the run
 * stamp that names a run's files, conversion to local time under a given TZ, recognising a stamp
 * by its shape, and the level chosen for a verbosity count.
 */
#include "miner_utils/logging/line.hpp"

#include <gtest/gtest.h>

#include "miner_utils/logging/logging.hpp"

namespace miner_utils::logging {
namespace {

std::tm sample_time() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 2024-03-05 07:09:02.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 9;
  t.tm_sec = 2;
  return t;
}

TEST(LogLine, LayoutPerLevel) {
  // The time keeps its escape codes whichever way colour is set; only the level field changes with
  // the flag.
  const std::string head = "\x1b[1;30m[2024-03-05 07:09:02]\x1b[1;0m[kestrom::hashboard]";
  const struct {
    spdlog::level::level_enum level;
    bool colour;
    std::string level_field;
  } cases[] = {
      {spdlog::level::err, false, "[ERROR]"},
      {spdlog::level::critical, false, "[ERROR]"},
      {spdlog::level::warn, false, "[WARN]"},
      {spdlog::level::info, false, "[INFO]"},
      {spdlog::level::debug, false, "[DEBUG]"},
      {spdlog::level::trace, false, "[TRACE]"},
      {spdlog::level::err, true, "[\x1b[0;31;1mERROR\x1b[0m]"},
      {spdlog::level::warn, true, "[\x1b[0;33mWARN\x1b[0m]"},
      {spdlog::level::info, true, "[\x1b[0;32mINFO\x1b[0m]"},
      {spdlog::level::debug, true, "[DEBUG]"},
      {spdlog::level::trace, true, "[\x1b[0;36mTRACE\x1b[0m]"},
  };
  // Critical prints as ERROR like err, and debug stays plain even with colour on.
  for (const auto &c : cases) {
    EXPECT_EQ(format_line(sample_time(), "kestrom::hashboard", c.level, "chip 3: crc mismatch", c.colour),
              head + c.level_field + " - chip 3: crc mismatch\n")
        << c.level_field;
  }
}

TEST(LogLine, RunStampAndLocalTime) {
  EXPECT_EQ(run_stamp(sample_time()), "2024-03-05_07-09-02");
  std::tm year_one = sample_time();
  // The year is zero-padded to four digits.
  year_one.tm_year = 1 - 1900;
  EXPECT_EQ(run_stamp(year_one), "0001-03-05_07-09-02");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 1709622542 is 07:09:02 UTC on that day; tzset must follow each setenv for local_time to see
  // the new zone, and POSIX "CET-1" is one hour east, hence 08-09-02 below.
  const auto local = local_time(std::chrono::system_clock::from_time_t(1709622542));
  EXPECT_EQ(run_stamp(local), "2024-03-05_07-09-02");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(run_stamp(local_time(std::chrono::system_clock::from_time_t(1709622542))), "2024-03-05_08-09-02");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(LogLine, RunStampShape) {
  EXPECT_TRUE(is_run_stamp("2024-03-05_07-09-02"));
  for (const auto *text : {"", "2024-03-05_07-09-0", "2024-03-05_07-09-022", "2024-03-05 07-09-02",
                           "2024-03-05_07:09:02", "a.b", "2024-0a-05_07-09-02"}) {
    EXPECT_FALSE(is_run_stamp(text)) << text;
  }
}

TEST(LogLine, LevelForVerbosity) {
  EXPECT_EQ(level_for_verbosity(0), spdlog::level::info);
  EXPECT_EQ(level_for_verbosity(1), spdlog::level::debug);
  EXPECT_EQ(level_for_verbosity(2), spdlog::level::trace);
  // Counts above 2 stay at trace.
  EXPECT_EQ(level_for_verbosity(9), spdlog::level::trace);
}

} // namespace
} // namespace miner_utils::logging
