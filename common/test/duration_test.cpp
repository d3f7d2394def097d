/*
 * Tests that duration_debug writes a nanosecond count in the largest of ns, µs, ms and s whose
 * whole part is nonzero, keeping every nonzero decimal, dropping trailing zeros and keeping the
 * sign.
 */
#include "common/duration.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(DurationDebug, LargestWholeUnitWithEverySignificantDecimal) {
  // Worked case: 1500ns is at least 1000, so it is shown in µs, and the remainder of 500 becomes
  // .5, giving 1.5µs.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0ns, "0ns"},
      {7ns, "7ns"},
      {12us, "12µs"},
      {1500ns, "1.5µs"},
      {20ms, "20ms"},
      {520123456ns, "520.123456ms"},
      {1500ms, "1.5s"},
      {5s, "5s"},
      {1000000001ns, "1.000000001s"},
      {-1500ms, "-1.5s"},
      {-3ns, "-3ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808s"},
  };
  for (const auto &[duration, text] : cases) {
    EXPECT_EQ(common::duration_debug(duration), text) << duration.count();
  }
}

} // namespace
