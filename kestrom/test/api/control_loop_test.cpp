#include "kestrom/api/control_loop.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::api::test {
namespace {

using minerctl::RunOutcome;
using mu::api::MinerError;
using spdlog::level::level_enum;

// The loop with its own periods on a manual clock: its timers come due only when the test moves
// the clock to them.
class ControlLoopTest : public CommandFixture {
protected:
  ~ControlLoopTest() override {
    if (!ended()) {
      shutdown();
      EXPECT_TRUE(eventually([this] { return ended(); }));
    }
  }

  void start_loop() {
    runner.spawn("control loop",
                 [this]() -> asio::awaitable<void> { result = co_await api_control_loop(ctx, timers); });
    runner.poll();
  }
  bool ended() const { return result.has_value(); }
  // Moves the clock to the timer's expiry and lets the loop take it and do what it starts.
  void tick(LoopTimer which = LoopTimer::Tick) {
    const auto &timer = timers.timer(which);
    clock.advance(std::max(timer.expiry() - clock.now(), common::Clock::duration::zero()));
    ASSERT_TRUE(runner.run_until([&] { return timer.expiry() > clock.now(); })) << "the loop took no turn";
    for (int i = 0; i < 100 && runner.poll() > 0; ++i) {
    }
  }
  void shutdown() { ASSERT_TRUE(made.shutdown_tx.try_send(std::monostate{})); }
  // Ends the running miner the way a run ends; the loop takes the outcome in its own time.
  void end_run(RunOutcome outcome) {
    ASSERT_TRUE(runs->end_run);
    ASSERT_TRUE(runs->end_run->try_send(std::move(outcome)));
  }
  bool last_error_is(const MinerError &error) {
    return eventually([&] { return read(*ctx.last_error) == error; });
  }
  minerctl::RunStatus run_status() { return read(*ctx.run_status); }

  using LoopResult = common::Result<void>;
  static constexpr std::chrono::hours NEVER{24};
  const common::ManualClock clock;
  LoopTimers timers{runner.io().get_executor(), LoopPeriods{}};
  std::optional<LoopResult> result;
  sim::LogCapture log{"miner_utils::api"};
};

TEST_F(ControlLoopTest, AutostartRestartsAFailedRunButNotAnOverheatedOne) {
  start_loop();
  tick();
  EXPECT_EQ(runs->mining_starts, 0U); // autostart is off
  runner.run([this]() -> asio::awaitable<void> { *co_await ctx.autostart->write() = true; }());
  tick();
  ASSERT_TRUE(eventually([this] { return runs->mining_starts == 1 && miner_running(); }));
  EXPECT_EQ(command_text(), "start");
  EXPECT_EQ(number(run_status()), minerctl::RUN_STARTED);

  end_run(std::unexpected(MinerError(MinerError::Kind::SyncHbError)));
  EXPECT_TRUE(last_error_is(MinerError(MinerError::Kind::SyncHbError)));
  tick();
  ASSERT_TRUE(eventually([this] { return runs->mining_starts == 2 && miner_running(); }));

  end_run(std::unexpected(MinerError::shutdown_temp_reached(2)));
  // The loop's stop after the error clears `autostart`, last of what it does.
  EXPECT_TRUE(eventually([this] { return !read(*ctx.autostart); }));
  EXPECT_EQ(read(*ctx.last_error), MinerError::shutdown_temp_reached(2));
  EXPECT_EQ(number(run_status()), 17);
  for (int i = 0; i < 3; ++i) {
    tick();
  }
  EXPECT_EQ(runs->mining_starts, 2U);
  EXPECT_FALSE(miner_running());
  EXPECT_EQ(log.texts(level_enum::warn),
            (std::vector<std::string>{"mining exited with result: Err(SyncHbError)",
                                      "mining exited with result: Err(ShutdownTempReached(2))"}));
  EXPECT_FALSE(ended());
}

// A failed automatic start keeps its error and stops the miner, which clears `autostart`: the
// next ticks start nothing, so a start that left the supply on is not tried again and again.
TEST_F(ControlLoopTest, AFailedAutomaticStartIsKeptAndNotRetried) {
  runner.run([this]() -> asio::awaitable<void> { *co_await ctx.autostart->write() = true; }());
  const MinerError error(MinerError::Kind::NoHashboardsConnected);
  runs->fail = minerctl::StartError{error};
  start_loop();
  tick();
  EXPECT_TRUE(last_error_is(error));
  EXPECT_TRUE(eventually([this] { return !read(*ctx.autostart); }));
  EXPECT_EQ(log.texts(level_enum::warn),
            std::vector<std::string>{"miner start failed with error: NoHashboardsConnected"});
  for (int i = 0; i < 3; ++i) {
    tick();
  }
  EXPECT_EQ(runs->mining_starts, 0U);
  EXPECT_FALSE(miner_running());
  EXPECT_EQ(read(*ctx.last_error), error);
}

TEST_F(ControlLoopTest, ARunWithoutNewWorkEndsTheDaemonWithItsError) {
  runner.run([this]() -> asio::awaitable<void> { *co_await ctx.autostart->write() = true; }());
  start_loop();
  tick();
  ASSERT_TRUE(eventually([this] { return miner_running(); }));
  end_run(std::unexpected(MinerError(MinerError::Kind::NoNewWorkError)));
  ASSERT_TRUE(eventually([this] { return ended(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "haven't received new work in the last 5min");
  EXPECT_FALSE(miner_running());
}

TEST_F(ControlLoopTest, CtrlCStopsTheMinerAndEndsWithSuccess) {
  runner.run([this]() -> asio::awaitable<void> { *co_await ctx.autostart->write() = true; }());
  start_loop();
  tick();
  ASSERT_TRUE(eventually([this] { return miner_running(); }));
  shutdown();
  ASSERT_TRUE(eventually([this] { return ended(); }));
  EXPECT_TRUE(result->has_value()); // the run started and has no result: success
  EXPECT_FALSE(miner_running());
  EXPECT_EQ(log.texts(level_enum::warn).back(), "Shutdown application");
}

// A request that holds the command slot (an upload whose body trickles in) holds back the
// automatic start, never the loop: ctrl-c is obeyed, and the start comes once the slot is free.
TEST_F(ControlLoopTest, ATickSkipsAHeldCommandSlotAndCtrlCIsObeyed) {
  runner.run([this]() -> asio::awaitable<void> { *co_await ctx.autostart->write() = true; }());
  auto held = std::optional(runner.run(ctx.cmd_slot->write()));
  start_loop();
  tick();
  tick();
  EXPECT_EQ(runs->mining_starts, 0U);
  held.reset();
  tick();
  ASSERT_TRUE(eventually([this] { return miner_running(); }));
  held.emplace(runner.run(ctx.cmd_slot->write()));
  tick();
  shutdown();
  EXPECT_TRUE(eventually([this] { return ended(); }));
  EXPECT_FALSE(miner_running());
}

TEST_F(ControlLoopTest, AnEarlierTestFailureIsTheResultAtCtrlC) {
  runs->test_result = MinerError(MinerError::Kind::ChipDetectError);
  start_loop();
  EXPECT_EQ(command("/test", "\"ft1\""), OK);
  ASSERT_EQ(finished(), Outcome{});
  // Other warnings may come first (a status asked while nothing runs): wait for the loop to have
  // heard the tester's end.
  const std::string exited = "tester exited with result: Err(ChipDetectError)";
  ASSERT_TRUE(eventually([&] { return std::ranges::count(log.texts(level_enum::warn), exited) == 1; }));
  shutdown();
  ASSERT_TRUE(eventually([this] { return ended(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), fmt::format("{}", MinerError(MinerError::Kind::ChipDetectError)));
}

TEST_F(ControlLoopTest, MonitorsRunOnTheirTimers) {
  start_loop();
  tick(LoopTimer::History);
  tick(LoopTimer::History);
  const auto history = read(store->hashrate_history);
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[0].hashrate, 0.0F); // no board
  tick(LoopTimer::Fan);
  ASSERT_TRUE(eventually([this] {
    return runner.run([this]() -> asio::awaitable<bool> {
      auto slot = co_await ctx.fan_slot->write();
      co_return (co_await wait_last_cmd(*slot)).has_value() && !slot->done;
    }());
  }));
}

// A fan monitor still running at the fan timer is left alone, with a warning.
TEST_F(ControlLoopTest, AFanMonitorStillRunningIsNotStartedAgain) {
  auto [busy_tx, busy_rx] = common::channel<bool>(1);
  runner.run([this, rx = std::move(busy_rx)]() mutable -> asio::awaitable<void> {
    (co_await ctx.fan_slot->write())->done.emplace(std::move(rx));
  }());
  start_loop();
  tick(LoopTimer::Fan);
  EXPECT_EQ(log.texts(level_enum::warn),
            std::vector<std::string>{"Fan thread still running, could not update fan speed"});
  EXPECT_FALSE(
      runner.run([this]() -> asio::awaitable<bool> { co_return (co_await ctx.fan_slot->read())->task.has_value(); }()));
}

// The loop's own periods on a manual clock: a history entry every 10 s from the loop's start.
TEST_F(ControlLoopTest, TheHistoryComesEveryTenSecondsOnTheClock) {
  const auto armed = clock.now();
  start_loop();
  for (const auto &[at, entries] :
       {std::pair{9999ms, 0U}, std::pair{10000ms, 1U}, std::pair{19999ms, 1U}, std::pair{20000ms, 2U}}) {
    SCOPED_TRACE(at.count());
    clock.advance(armed + at - clock.now());
    runner.run_until([&, entries = entries] { return read(store->hashrate_history).size() == entries; });
    runner.run_for(5ms);
    EXPECT_EQ(read(store->hashrate_history).size(), entries);
  }
}

TEST_F(ControlLoopTest, AutotuneStartsWhenConfiguredAndGivesItsChannelBack) {
  runner.run([this]() -> asio::awaitable<void> { (co_await store->global_config.write())->autotune = true; }());
  ctx.autotune_options.refresh_period = NEVER;
  ctx.autotune_options.step_period = NEVER;
  start_loop();
  EXPECT_TRUE(eventually([this] { return !log.texts(level_enum::info).empty(); }));
  EXPECT_EQ(log.texts(level_enum::info), std::vector<std::string>{"enabling autotune"});
  EXPECT_EQ(command("/autotune", "false"), OK);
  ASSERT_TRUE(eventually([this] {
    return runner.run([this]() -> asio::awaitable<bool> {
      auto slot = co_await ctx.autotune_slot->write();
      co_return (co_await wait_last_cmd(*slot)).has_value();
    }());
  }));
  // The channel outlives the task: a message for the next one is still taken.
  EXPECT_EQ(command("/autotune/algo", "\"Temp\""), OK);
}

class ValtestTest : public ControlLoopTest {
protected:
  ValtestTest() { ctx.cli.valtest = true; }
};

TEST_F(ValtestTest, OneTestAndItsResultEndTheDaemon) {
  for (const auto &[status, ok] : std::vector<std::pair<minerctl::TestStatus, bool>>{
           {minerctl::TestResults{}, true}, {MinerError(MinerError::Kind::ChipDetectError), false}}) {
    runs->test_result = status;
    result.reset();
    start_loop();
    ASSERT_TRUE(eventually([this] { return ended(); }));
    EXPECT_EQ(result->has_value(), ok);
    EXPECT_EQ(read(*ctx.test_status), status);
  }
  EXPECT_EQ(runs->test_starts, 2U);
  EXPECT_EQ(runs->mining_starts, 0U);
}

} // namespace
} // namespace kestrom::api::test
