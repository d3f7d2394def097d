/*
 * Table-driven checks of the pure fans helpers. They cover parsing a capture line into a period
 * and a duty, converting a period to rpm, mapping a percentage to a duty in nanoseconds, and the
 * display and debug texts of nested errors. Each failing case prints its input.
 */
#include <vector>

#include <gtest/gtest.h>

#include "fans/fans.hpp"
#include "fans/sysfs_pwm.hpp"

namespace {

using Reading = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

TEST(CaptureTest, Lines) {
  struct Case {
    std::string line;
    Reading reading;
  };
  // Surrounding and repeated whitespace and a leading plus sign are accepted. A lone number, an
  // empty line and words give no reading.
  const std::vector<Case> cases{
      {"10000000 5000000\n", std::pair{10000000u, 5000000u}},
      {"  10000000 \t 5000000  \n", std::pair{10000000u, 5000000u}},
      {"+10000000 5000000", std::pair{10000000u, 5000000u}},
      {"-1 10000000 5000000\n", std::pair{10000000u, 5000000u}},
      {"4294967295 0\n", std::pair{4294967295u, 0u}},
      {"4294967296 1 2\n", std::pair{1u, 2u}},
      {"10000000\n", std::nullopt},
      {"1 2 3\n", std::nullopt},
      {"\n", std::nullopt},
      {"", std::nullopt},
      {"period duty\n", std::nullopt},
      {"+ 1 2x 3", std::pair{1u, 3u}},
  };
  for (const auto &[line, reading] : cases) {
    EXPECT_EQ(fans::parse_capture(line), reading) << line;
  }
}

TEST(CaptureTest, RpmOfPeriod) {
  struct Case {
    std::uint32_t period;
    std::optional<std::uint32_t> rpm;
  };
  // The cases fit rpm = 30,000,000,000 / period, truncated: 10,000,000 gives 3000 and 4294967295
  // gives 6. Periods 6 and 1 would exceed 32 bits and saturate at 4294967295, and a zero period
  // has no rpm.
  for (const auto &[period, rpm] : {Case{10000000, 3000}, Case{4294967295u, 6}, Case{7, 4285714285u},
                                    Case{6, 4294967295u}, Case{1, 4294967295u}, Case{0, std::nullopt}}) {
    EXPECT_EQ(fans::rpm_of_period(period), rpm) << period;
  }
}

TEST(CaptureTest, DutyForPercent) {
  struct Case {
    std::uint32_t percent, duty;
  };
  for (const auto &[percent, duty] :
       {Case{0, 0}, Case{37, 14800}, Case{100, 40000}, Case{101, 40000}, Case{4000000000u, 40000}}) {
    EXPECT_EQ(fans::duty_for_percent(percent), duty) << percent;
  }
}

TEST(CaptureTest, ErrorTexts) {
  const auto io = fans::PwmError::from_io(std::error_code(ENOENT, std::system_category()));
  // The combined error wraps an EACCES unexport failure around the ENOENT error, so the expected
  // texts show both OS messages in that order.
  const auto both = fans::sysfs_pwm::unexport_while_handling(
      fans::PwmError::from_io(std::error_code(EACCES, std::system_category())), io);
  struct Case {
    fans::FansError error;
    std::string text, debug;
  };
  const std::vector<Case> cases{
      {fans::FansError::failed_capture(), "capturing the pwm input failed", "FailedCapture"},
      {fans::FansError::sysfs_pwm(io), "No such file or directory (os error 2)",
       "SysfsPwm(Io(Os { errno: ENOENT, message: \"No such file or directory\" }))"},
      {fans::FansError::sysfs_pwm(both),
       "Unexpected: Failed unexporting due to:\nPermission denied (os error 13)\nwhile handling:\nNo such file or "
       "directory (os error 2)",
       "SysfsPwm(Unexpected(\"Failed unexporting due to:\\nPermission denied (os error 13)\\nwhile handling:\\nNo "
       "such file or directory (os error 2)\"))"},
  };
  for (const auto &[error, text, debug] : cases) {
    // Each error is checked both through fmt's "{}" and through fans::debug.
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(fans::debug(error), debug);
  }
}

} // namespace
