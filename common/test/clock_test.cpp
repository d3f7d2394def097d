#include "common/clock.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/select.hpp"
#include "test_support/runner.hpp"

namespace asio = boost::asio;
using common::Clock;
using namespace std::chrono_literals;

namespace {

enum class Kind { Real, Scaled, Manual };

// One kind of time, installed for the scope of a case.
struct Installed {
  explicit Installed(Kind kind) {
    if (kind == Kind::Scaled) {
      scaled.emplace(100);
    } else if (kind == Kind::Manual) {
      manual.emplace();
    }
  }
  std::optional<common::ScaledClock> scaled;
  std::optional<common::ManualClock> manual;
};

struct Case {
  const char *name;
  Kind kind;
  bool moves_alone; // time passes without a test moving it
  unsigned divisor;
};

constexpr Case CASES[] = {
    {"real", Kind::Real, true, 1},
    {"scaled", Kind::Scaled, true, 100},
    {"manual", Kind::Manual, false, 1},
};

TEST(ClockTest, EachKindReadsWaitsAndPutsBackWhatWasThere) {
  for (const auto &c : CASES) {
    SCOPED_TRACE(c.name);
    {
      const Installed time(c.kind);
      test_support::Runner runner;
      EXPECT_EQ(common::Clock::divisor(), c.divisor);

      bool fired = false;
      runner.spawn("timer", [&fired]() -> asio::awaitable<void> {
        common::Timer timer(co_await asio::this_coro::executor, 30ms);
        co_await timer.async_wait(asio::use_awaitable);
        fired = true;
      });
      const auto before = common::Clock::now();
      runner.run_for(60ms);
      EXPECT_EQ(common::Clock::now() - before >= 60ms, c.moves_alone);
      if (c.moves_alone) {
        EXPECT_TRUE(runner.run_until([&fired] { return fired; }));
      } else {
        EXPECT_FALSE(fired);
      }

      if (time.manual) {
        time.manual->advance(29ms);
        runner.run_for(20ms);
        EXPECT_FALSE(fired) << "a step short of the expiry";
        EXPECT_EQ(common::Clock::now() - before, 29ms);
        time.manual->advance(1ms);
        EXPECT_TRUE(runner.run_until([&fired] { return fired; })) << "due once the clock reached it";
      }
    }
    EXPECT_EQ(common::Clock::divisor(), 1u);
    const auto left = common::Clock::now();
    std::this_thread::sleep_for(20ms);
    EXPECT_GE(common::Clock::now() - left, 20ms) << "real time again";
  }
}

// The select helpers wait on the installed clock: a limit of hours passes in one step.
TEST(ClockTest, ManualTimeDrivesSelectLimits) {
  const common::ManualClock clock;
  test_support::Runner runner;
  auto [tx, rx] = common::channel<int>(1);
  std::optional<bool> timed_out;
  runner.spawn("wait", [&timed_out, &rx]() -> asio::awaitable<void> {
    const auto got = co_await common::recv_within(rx, 2h);
    timed_out = !got.has_value();
  });
  while (runner.poll() > 0) { // the wait arms its timer
  }
  clock.advance(2h - 1ms);
  runner.run_for(20ms);
  EXPECT_FALSE(timed_out.has_value());
  clock.advance(1ms);
  EXPECT_TRUE(runner.run_until([&timed_out] { return timed_out.has_value(); }));
  EXPECT_EQ(timed_out, std::optional<bool>(true));
}

// Time never goes back: an inner manual clock moves the outer one's time, and once the manual
// clock is gone time runs on from the manual present, hours ahead of the monotonic clock.
TEST(ClockTest, NestedInstallationsNeverTurnTimeBack) {
  Clock::time_point moved;
  {
    const common::ManualClock outer;
    const auto start = outer.now();
    {
      const common::ManualClock inner;
      inner.advance(5h);
      const common::ScaledClock scaled(10);
      EXPECT_EQ(Clock::divisor(), 10u);
    }
    EXPECT_EQ(Clock::divisor(), 1u);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(outer.now() - start, 5h);
    moved = outer.now();
  }
  EXPECT_GE(Clock::now(), moved);
  EXPECT_LT(Clock::now() - moved, 1min);
}

// The time of day stands and moves with manual time, from where a test placed it, and is the
// system's again once the manual clock is gone.
TEST(ClockTest, ManualTimeMovesTheTimeOfDayWithIt) {
  {
    const common::ManualClock clock;
    const auto placed = Clock::utc_time(std::chrono::seconds(1700000000));
    clock.set_utc(placed);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(clock.utc_now(), placed);
    clock.advance(90min);
    EXPECT_EQ(Clock::utc_now(), placed + 90min);
  }
  EXPECT_LT(std::chrono::abs(Clock::utc_now() - std::chrono::system_clock::now()), 1min);
}

} // namespace
