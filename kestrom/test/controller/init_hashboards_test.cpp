/*
 * Checks hashboard bring-up when no boards are found: the run fails with NoHashboardsConnected,
 * and fans, LEDs and the controller's shared fields are left in their failure state. It also
 * checks that the alternating LED blink keeps its half-period offset. Each test builds a store
 * over the simulated LED model, runs the coroutine on the test runner, and reads back the recorded
 * LED writes and the store's fields.
 */
#include "kestrom/controller/init_hashboards.hpp"

#include <gtest/gtest.h>

#include "controller_support.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;

class InitHashboardsTest : public ::testing::Test {
protected:
  // Fills fan output 0 with an entry whose PWM chip the scratch root lacks, so setting the fans
  // fails; that failure is the single warning the first test expects.
  std::shared_ptr<fans::Fans> missing_fan() {
    auto fans = std::make_shared<fans::Fans>(fans::Fans{.blocking = runner_.blocking()});
    fans->outputs[0] = fans::FanPwm{8, 0};
    return fans;
  }

  sim::ScratchRoot root_; // no PWM chips
  Runner runner_;
  std::shared_ptr<sim::LedModel> leds_ = sim::LedModel::create();
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(InitHashboardsTest, WithoutBoardsTheRunFailsAndTheRedLedStays) {
  auto ctrl = make_controller(runner_, make_store({}, leds_, missing_fan()));
  const auto sender = runner_.run(init_hashboards(ctrl, {}, ChainFamily::Bm1362));
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().kind, MinerError::Kind::NoHashboardsConnected);

  const auto warnings = log_.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("fans.set_fans() -> ")) << warnings[0];
  // The queue is not checked, but its receiver is in place.
  EXPECT_TRUE(log_.texts(spdlog::level::debug).empty());
  EXPECT_TRUE(**ctrl->miner_rx->try_read());
  // After a failed bring-up, red stays steadily on, green is off, and the store's LED handle
  // reports itself disabled.
  EXPECT_EQ(leds_->state("red_led_fp").trigger, "default-on");
  EXPECT_EQ(leds_->state("green_led_fp").trigger, "none");
  EXPECT_FALSE((**ctrl->data->leds.try_read())->enabled());
  EXPECT_TRUE((**ctrl->hb_txs->try_read()).empty());
}

// A TesterController over a null first part. The LED variant of bring-up must put each LED on the
// timer trigger exactly once, red before green, and then leave red steadily on.
TEST_F(InitHashboardsTest, ATestRunWithoutBoardsBlinksOnlyOnce) {
  auto store = make_store({}, leds_);
  auto ctrl = std::make_shared<TesterController>(identifier::ControllerParts{nullptr, store}, platform::Platform{},
                                                 runner_.blocking());
  EXPECT_FALSE(runner_.run(init_hashboards_with_leds(ctrl, {})));
  std::vector<std::string> timers;
  for (const auto &write : leds_->writes()) {
    if (write.attribute == "trigger" && write.value == "timer") {
      timers.push_back(write.led);
    }
  }
  EXPECT_EQ(timers, (std::vector<std::string>{"red_led_fp", "green_led_fp"}));
  EXPECT_EQ(leds_->state("red_led_fp").trigger, "default-on");
}

// With a period of 200, green's timer write must follow red's by at least half the period, 100 ms,
// and its on-time is that same half.
TEST_F(InitHashboardsTest, AlternateBlinkingStartsGreenHalfAPeriodAfterRed) {
  auto store = make_store({}, leds_);
  runner_.run(blink_alternate(*store, 200));
  const auto writes = leds_->writes();
  std::optional<std::chrono::steady_clock::time_point> red;
  std::optional<std::chrono::steady_clock::time_point> green;
  for (const auto &write : writes) {
    if (write.attribute == "trigger" && write.value == "timer") {
      (write.led == "red_led_fp" ? red : green) = write.at;
    }
  }
  ASSERT_TRUE(red && green);
  EXPECT_GE(*green - *red, 100ms);
  EXPECT_EQ(leds_->state("green_led_fp").delay_on, 100u); // half the period on, half off
}

} // namespace
} // namespace kestrom::controller::test
