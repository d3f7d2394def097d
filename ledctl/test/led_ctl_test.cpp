/*
 * Tests LedCtl, Led and parse_mode against the simulator's LED model, which records every write
 * and keeps a trigger that behaves like the kernel's. The tests check the exact order of writes,
 * the half-period delay before the green timer, how identify overrides and replays the pattern,
 * the enabled_ gate, a missing LED, logged failures and trigger parsing. The asynchronous cases
 * put the controller behind AsyncRwLock and drive the tasks through the runner.
 */
#include "ledctl/led_ctl.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "ledctl/blink.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"
#include "sim/led_model.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"
#include "test_support/runner.hpp"

namespace {

using ledctl::LedCtl;
using ledctl::LedMode;
using ledctl::Pattern;

constexpr const char *RED = "red_led_fp";
constexpr const char *GREEN = "green_led_fp";

class LedCtlTest : public ::testing::Test {
protected:
  // The current trigger text of red, then green, taken from the model's state.
  std::pair<std::string, std::string> triggers() const {
    return {model_->state(RED).trigger, model_->state(GREEN).trigger};
  }

  // The writes since the last look, as "led attribute value".
  std::vector<std::string> writes() {
    std::vector<std::string> texts;
    for (const auto &w : model_->writes()) {
      texts.push_back(w.led + " " + w.attribute + " " + w.value);
    }
    // Clearing after each look makes every call return only the writes since the previous one; a
    // bare call just throws them away.
    model_->clear_writes();
    return texts;
  }

  sim::ScratchRoot root_;
  std::shared_ptr<sim::LedModel> model_ = sim::LedModel::create();
  test_support::Runner runner_;
};

TEST_F(LedCtlTest, SteadyPatternsAndClear) {
  LedCtl leds(model_);
  // Constructing the controller writes nothing.
  EXPECT_TRUE(writes().empty());
  struct Case {
    void (LedCtl::*select)();
    Pattern pattern;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases{
      {&LedCtl::steady_green, Pattern::SteadyGreen, {"green_led_fp trigger default-on", "red_led_fp trigger none"}},
      {&LedCtl::steady_red, Pattern::SteadyRed, {"red_led_fp trigger default-on", "green_led_fp trigger none"}},
      {&LedCtl::steady_both, Pattern::SteadyBoth, {"green_led_fp trigger default-on", "red_led_fp trigger default-on"}},
      {&LedCtl::clear, Pattern::Clear, {"red_led_fp trigger none", "green_led_fp trigger none"}},
  };
  // Each selection writes the lit LED first; clear writes red, then green.
  for (const auto &c : cases) {
    (leds.*c.select)();
    EXPECT_EQ(leds.pattern(), c.pattern);
    EXPECT_EQ(writes(), c.writes);
  }
}

TEST_F(LedCtlTest, AlternateBlinkStartsGreenHalfAPeriodAfterRed) {
  common::AsyncRwLock<LedCtl> leds{LedCtl(model_)};
  const auto start = common::Clock::now();
  // With a 300 ms period, each LED gets delays of 150 and 150, and the green writes come only
  // after the 150 ms wait.
  runner_.run(ledctl::blink_alternate(leds, 300));
  EXPECT_EQ(writes(), (std::vector<std::string>{"red_led_fp trigger timer", "red_led_fp delay_on 150",
                                                "red_led_fp delay_off 150", "green_led_fp trigger timer",
                                                "green_led_fp delay_on 150", "green_led_fp delay_off 150"}));
  EXPECT_GE(common::Clock::now() - start, std::chrono::milliseconds(150));
  auto ctl = runner_.run(leds.read());
  EXPECT_EQ(ctl->pattern(), Pattern::BlinkAlternate);
  EXPECT_EQ(ctl->period(), 300u);
}

// The lock is free while the green half waits, and a write meanwhile cancels that half.
TEST_F(LedCtlTest, TheBlinkWaitHoldsNoLock) {
  common::AsyncRwLock<LedCtl> leds{LedCtl(model_)};
  auto meanwhile = [&]() -> boost::asio::awaitable<void> {
    // Spawned, not awaited, so this coroutine goes on while the blink sleeps through its 100 ms
    // half period.
    runner_.spawn("blink", ledctl::blink_alternate(leds, 200));
    co_await platform::sleep_for(std::chrono::milliseconds(20));
    // This succeeds only if the blink task let go of the lock before its sleep.
    auto ctl = leds.try_write();
    EXPECT_TRUE(ctl);
    if (ctl) {
      (*ctl)->steady_green();
    }
  };
  // The runner returns once the blink has ended too.
  runner_.run(meanwhile());
  // The steady_green write took a new generation, so the green timer never starts after the wait:
  // red stays none and green default-on.
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"none", "default-on"}));
}

TEST_F(LedCtlTest, TimerDelaysAreHalfThePeriod) {
  auto red = ledctl::Led::open(model_, RED).value();
  struct Case {
    std::uint32_t period;
    unsigned delay;
  };
  // Integer halving: a 1 ms period gives delays of 0.
  for (const auto &[period, delay] : {Case{300, 150}, Case{100, 50}, Case{1, 0}}) {
    ASSERT_TRUE(red.set_timer(period));
    EXPECT_EQ(model_->state(RED).delay_on, delay);
    EXPECT_EQ(model_->state(RED).delay_off, delay);
  }
}

TEST_F(LedCtlTest, IdentifyOverridesThePattern) {
  common::AsyncRwLock<LedCtl> leds{LedCtl(model_)};
  // Identify writes red heartbeat and green none.
  runner_.run(ledctl::set_pattern(leds, true));
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"heartbeat", "none"}));

  // Selections while identifying are only stored.
  runner_.run(leds.write())->steady_green();
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"heartbeat", "none"}));
  // Identify off replays the stored pattern 4.
  runner_.run(ledctl::set_pattern(leds, false));
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"none", "default-on"}));

  // A clear while identifying stores pattern 0, shown when identify ends.
  runner_.run(ledctl::set_pattern(leds, true));
  // The clear only stores pattern 0 while identifying; the second identify-off shows it.
  runner_.run(leds.write())->clear();
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"heartbeat", "none"}));
  runner_.run(ledctl::set_pattern(leds, false));
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"none", "none"}));
}

TEST_F(LedCtlTest, IdentifyOffRestartsTheStoredBlink) {
  common::AsyncRwLock<LedCtl> leds{LedCtl(model_)};
  runner_.run(ledctl::blink_alternate(leds, 200));
  runner_.run(ledctl::set_pattern(leds, true));
  // Throws away the writes of the first blink and of identify on.
  writes();
  runner_.run(ledctl::set_pattern(leds, false));
  // The stored 200 ms period is replayed, so every delay is 100.
  EXPECT_EQ(writes(), (std::vector<std::string>{"red_led_fp trigger timer", "red_led_fp delay_on 100",
                                                "red_led_fp delay_off 100", "green_led_fp trigger timer",
                                                "green_led_fp delay_on 100", "green_led_fp delay_off 100"}));
}

TEST_F(LedCtlTest, ANoBoardRunKeepsRedOnThroughItsClear) {
  LedCtl leds(model_);
  leds.steady_red();
  // With enabled_ false, the clear stores pattern 0 without writing, so red stays on.
  leds.set_enabled(false);
  leds.clear();
  EXPECT_EQ(leds.pattern(), Pattern::Clear);
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"default-on", "none"}));
  // A fresh controller leaves the LEDs as they are.
  LedCtl fresh(model_);
  EXPECT_TRUE(fresh.enabled());
  EXPECT_EQ(triggers(), (std::pair<std::string, std::string>{"default-on", "none"}));
}

TEST_F(LedCtlTest, AMissingGreenLedLeavesRedWorking) {
  // Green is removed before the controller is built, so its optional is empty and only red is
  // written.
  model_->remove(GREEN);
  LedCtl leds(model_);
  EXPECT_FALSE(leds.green_led());
  leds.steady_both();
  EXPECT_EQ(model_->state(RED).trigger, "default-on");
  // The discarded result is always empty for identify.
  std::ignore = leds.set_pattern(true);
  EXPECT_EQ(LedCtl::get_mode(*leds.red_led()).value(), LedMode::Heartbeat);
}

TEST_F(LedCtlTest, FailedWritesAreLoggedAndTheOtherLedIsStillWritten) {
  sim::LogCapture log("ledctl");
  LedCtl leds(model_);
  // Every red write fails with EIO. Each failure is logged once at warn with its prefix, while
  // green still gets default-on and then none.
  model_->fail_writes(RED, std::error_code(EIO, std::system_category()));
  leds.steady_both();
  std::ignore = leds.set_pattern(true);
  EXPECT_EQ(log.texts(spdlog::level::warn),
            (std::vector<std::string>{"red_led.set_state: Input/output error (os error 5)",
                                      "red_led.set_heartbeat: Input/output error (os error 5)"}));
  EXPECT_EQ(model_->state(GREEN).trigger, "none");
}

TEST_F(LedCtlTest, ModeReadBack) {
  LedCtl leds(model_);
  struct Case {
    void (LedCtl::*select)();
    LedMode red, green;
  };
  for (const auto &[select, red, green] : {Case{&LedCtl::steady_green, LedMode::None, LedMode::DefaultOn},
                                           Case{&LedCtl::steady_red, LedMode::DefaultOn, LedMode::None}}) {
    (leds.*select)();
    EXPECT_EQ(LedCtl::get_mode(*leds.red_led()).value(), red);
    EXPECT_EQ(LedCtl::get_mode(*leds.green_led()).value(), green);
  }
  // The Led keeps its open trigger, but get_mode reads by path, so the read fails with ENOENT
  // here.
  model_->remove(GREEN);
  const auto missing = LedCtl::get_mode(*leds.green_led());
  ASSERT_FALSE(missing);
  EXPECT_EQ(debug(missing.error()), "Io(Os { errno: ENOENT, message: \"No such file or directory\" })");
  EXPECT_EQ(fmt::format("{}", missing.error()), "No such file or directory (os error 2)");
}

TEST(ParseModeTest, BracketedTriggers) {
  struct Case {
    std::string text;
    std::optional<LedMode> mode;
  };
  // "mmc0" is bracketed but not one of the five names, and a bracket pair split by a newline does
  // not count. In "none [timer]\n[heartbeat]" the first line decides, so the second bracket is
  // never reached.
  const std::vector<Case> cases{
      {"[none] timer heartbeat\n", LedMode::None},
      {"none kbd-scrolllock timer oneshot [heartbeat] default-on transient mmc0\n", LedMode::Heartbeat},
      {"none [default-on]", LedMode::DefaultOn},
      {"none [timer]\n[heartbeat]", LedMode::Timer},
      {"none [transient]\n", LedMode::Transient},
      {"none timer [mmc0]\n", std::nullopt},
      {"none timer heartbeat\n", std::nullopt},
      {"none [timer\nheartbeat]\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto &[text, mode] : cases) {
    const auto parsed = ledctl::parse_mode(text);
    if (mode) {
      EXPECT_EQ(parsed.value(), *mode) << text;
    } else {
      ASSERT_FALSE(parsed) << text;
      EXPECT_EQ(parsed.error().kind, ledctl::LedError::Kind::UnlistedTrigger);
      EXPECT_EQ(fmt::format("{}", parsed.error()), "unlisted led trigger");
    }
  }
}

} // namespace
