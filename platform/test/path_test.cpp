/*
 * Checks that set_root prefixes absolute paths and that scaled divides waits only while a
 * ScaledClock exists.
 */
#include "platform/path.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"

namespace {

TEST(PathTest, ResolvesUnderRoot) {
  platform::set_root("/");
  EXPECT_EQ(platform::path("/etc/miner"), "/etc/miner");
  platform::set_root("/tmp/sim-root");
  EXPECT_EQ(platform::path("/etc/miner"), "/tmp/sim-root/etc/miner");
  EXPECT_EQ(platform::path("/dev/ttyRPMSG0"), "/tmp/sim-root/dev/ttyRPMSG0");
  platform::set_root("/");
}

TEST(PathTest, ScaledWaits) {
  using std::chrono::milliseconds;
  EXPECT_EQ(platform::scaled(milliseconds(500)), milliseconds(500));
  {
    const common::ScaledClock simulated(100);
    EXPECT_EQ(platform::scaled(milliseconds(500)), milliseconds(5));
    // 10 ms / 100 is 0.1 ms, yet 1 ms is expected: a nonzero wait does not scale to nothing, while
    // 0 stays 0.
    EXPECT_EQ(platform::scaled(milliseconds(10)), milliseconds(1));
    EXPECT_EQ(platform::scaled(milliseconds(0)), milliseconds(0));
  }
  // With the clock gone, waits are unscaled again.
  EXPECT_EQ(platform::scaled(milliseconds(500)), milliseconds(500));
}

} // namespace
