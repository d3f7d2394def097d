/*
 * Checks task joining and the miner shutdown. Small coroutines end, throw, run for a set time,
 * fail with operation_aborted, or swallow every cancellation. JoinHandle must report how each one
 * ended or that its wait timed out. The fixture builds a controller over simulated devices and
 * switches the supply on. The tests then check what shutdown_miner does: it sends Shutdown to the
 * pool channel, ends the boards, names each failed or late task, turns the supply off and sets the
 * front LED triggers to "none". A failing bridge or tasks that never end must not stop the rest of
 * the shutdown.
 */
#include "kestrom/controller/shutdown.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "platform_sim/devices.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

asio::awaitable<void> ends() { co_return; }

// The short sleep makes the throw happen inside the running task rather than at spawn.
asio::awaitable<void> throws() {
  co_await platform::sleep_for(1ms);
  throw std::runtime_error("board task failed");
}

// Shrugs off every cancellation and never ends.
asio::awaitable<void> stubborn() {
  // A cancelled sleep raises system_error. Catching it and looping means only a join timeout can
  // give up on this task.
  for (;;) {
    try {
      co_await platform::sleep_for(1h);
    } catch (const boost::system::system_error &) {
    }
  }
}

// The flag lets a test that spawns the shutdown in the background see when shutdown_miner has
// returned.
asio::awaitable<void> shut_down(std::shared_ptr<MinerController> ctrl, std::shared_ptr<bool> ended) {
  co_await shutdown_miner(std::move(ctrl));
  *ended = true;
}

asio::awaitable<void> runs_for(std::chrono::milliseconds time) { co_await platform::sleep_for(time); }

// operation_aborted is reported as a cancellation, not a panic.
asio::awaitable<void> cancelled() {
  co_await platform::sleep_for(1ms);
  throw boost::system::system_error(asio::error::operation_aborted);
}

TEST(JoinHandleTest, TellsHowATaskEnded) {
  Runner runner;
  auto executor = runner.io().get_executor();
  auto ok = JoinHandle::spawn(executor, {"shutdown_test", "ends"}, ends());
  auto panicked = JoinHandle::spawn(executor, {"shutdown_test", "throws"}, throws());
  auto slow = JoinHandle::spawn(executor, {"shutdown_test", "runs_for"}, runs_for(2s));
  // Ids grow in spawn order.
  EXPECT_LT(ok.id(), panicked.id());
  EXPECT_EQ(runner.run(ok.join(1s)), TaskEnd::Ok);
  EXPECT_EQ(runner.run(panicked.join(1s)), TaskEnd::Panicked);
  // A 10 ms join on a 2 s task returns no result instead of waiting.
  EXPECT_EQ(runner.run(slow.join(10ms)), std::nullopt);
}

class ShutdownTest : public ::testing::Test {
protected:
  void SetUp() override {
    peripherals_ = sim::install_peripherals(*devices_);
    leds_ = peripherals_.leds;
    auto store = make_store({}, leds_);
    auto parts = runner_.run(identifier::identify_board_psu(store, devices_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), devices_->platform());
    // With the supply on, the tests can see the shutdown switch it off.
    runner_.run(psu_on());
  }

  asio::awaitable<void> psu_on() {
    auto unit = co_await ctrl_->psu->write();
    (void)co_await unit->enable();
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{100}; // a task gets 350 ms to end
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  sim::Peripherals peripherals_;
  std::shared_ptr<sim::LedModel> leds_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(ShutdownTest, EveryStepRunsWhateverTheTasksDid) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 2});
  auto executor = runner_.io().get_executor();
  {
    auto threads = ctrl_->hb_threads->try_write();
    (*threads)->push_back(JoinHandle::spawn(executor, {"shutdown_test", "ends"}, ends()));
    (*threads)->push_back(JoinHandle::spawn(executor, {"shutdown_test", "throws"}, throws()));
    (*threads)->push_back(JoinHandle::spawn(executor, {"shutdown_test", "runs_for"}, runs_for(60s)));
    (*threads)->push_back(JoinHandle::spawn(executor, {"shutdown_test", "cancelled"}, cancelled()));
  }
  // The ids are kept in spawn order, so ids[1] to ids[3] match the throwing, slow and cancelled
  // tasks in the expected lines.
  std::vector<std::uint64_t> ids;
  for (const auto &task : **ctrl_->hb_threads->try_read()) {
    ids.push_back(task.id());
  }
  // With a sender in stratum_tx, the shutdown sends the pool a Shutdown message that the test can
  // read back.
  auto [pool_tx, pool_rx] = stratum::stratum_channel();
  (*ctrl_->stratum_tx->try_write())->emplace(std::move(pool_tx));
  ASSERT_TRUE(peripherals_.power->is_on());

  runner_.run(shutdown_miner(ctrl_));
  const auto to_pool = pool_rx.try_recv();
  ASSERT_TRUE(to_pool);
  EXPECT_TRUE(std::holds_alternative<stratum::Shutdown>(*to_pool));
  EXPECT_TRUE(boards[0]->ended);
  EXPECT_TRUE(boards[1]->ended);
  // Only the task that ended normally logs at info level.
  EXPECT_EQ(log_.texts(spdlog::level::info), std::vector<std::string>{"Thread exited ok"});
  // The tasks are joined together, so their lines come in the order they end.
  auto errors = log_.texts(spdlog::level::err);
  std::ranges::sort(errors);
  std::vector<std::string> expected{fmt::format("task {} panicked", ids[1]),
                                    fmt::format("task {} did not end in time", ids[2]),
                                    fmt::format("task {} was cancelled", ids[3])};
  std::ranges::sort(expected);
  EXPECT_EQ(errors, expected);
  EXPECT_TRUE((**ctrl_->hb_threads->try_read()).empty());
  EXPECT_FALSE(peripherals_.power->is_on());
  EXPECT_EQ(leds_->state("red_led_fp").trigger, "none");
  EXPECT_EQ(leds_->state("green_led_fp").trigger, "none");
}

// A bridge that cannot be stopped is logged and let go; the rest of the shutdown runs.
TEST_F(ShutdownTest, ABridgeThatFailsToStopIsLoggedAndLetGo) {
  // A real bridge is created over simulated devices. The line's writes then fail with broken_pipe,
  // so deinit_buffers returns an error during shutdown.
  devices_->add_rpmsg_sdb("/dev/rpmsg-sdb");
  auto tty = devices_->add_serial_line("/dev/ttyRPMSG0");
  auto bridge = runner_.run(m4_buffers::M4Buffers::create(devices_->platform(), runner_.blocking()));
  ASSERT_TRUE(bridge);
  (*ctrl_->m4_buffs->try_write())->emplace(std::move(*bridge));
  tty->fail_writes(std::make_error_code(std::errc::broken_pipe));

  runner_.run(shutdown_miner(ctrl_));
  const auto errors = log_.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].starts_with("m4_buffs.deinit_buffers() -> ")) << errors[0];
  // The bridge slot is emptied even though deinit failed.
  EXPECT_FALSE(**ctrl_->m4_buffs->try_read());
  EXPECT_FALSE(peripherals_.power->is_on());
  EXPECT_EQ(leds_->state("green_led_fp").trigger, "none");
}

// Board tasks that never end: the supply goes off within seconds, the rest of the tear-down
// follows once their time is up, and each is named.
TEST_F(ShutdownTest, TasksThatNeverEndHoldTheSupplyOnlyBriefly) {
  const common::ScaledClock board_time{1};
  // The manual clock moves only when advanced, which lets the test check the state at chosen
  // times.
  const common::ManualClock clock;
  auto executor = runner_.io().get_executor();
  std::vector<std::uint64_t> ids;
  {
    auto threads = ctrl_->hb_threads->try_write();
    for (int i = 0; i < 4; ++i) {
      (*threads)->push_back(JoinHandle::spawn(executor, {"shutdown_test", "stuck"}, stubborn()));
      ids.push_back((*threads)->back().id());
    }
  }
  auto ended = std::make_shared<bool>(false);
  runner_.spawn("shutdown", shut_down(ctrl_, ended));
  // The shutdown is polled once so that it starts before `start` is taken.
  runner_.poll();
  const auto start = clock.now();
  // The clock moves in 50 ms steps. After each step, ready handlers run until none is left, so
  // each timer due by then has fired before the next step.
  const auto step_to = [&](std::chrono::milliseconds at) {
    while (clock.now() - start < at) {
      clock.advance(50ms);
      while (runner_.poll() > 0) { // every task waits for the clock again
      }
      runner_.run_for(1ms);
    }
  };
  // At 2.9 s the supply is still on. By 5 s it is off, but the shutdown is still waiting on the
  // four tasks and has logged nothing.
  step_to(2900ms);
  EXPECT_TRUE(peripherals_.power->is_on());
  step_to(5s);
  EXPECT_FALSE(peripherals_.power->is_on());
  EXPECT_FALSE(*ended);
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
  // By 36 s the shutdown has returned and each stuck task is named once.
  step_to(36s);
  EXPECT_TRUE(*ended);
  auto errors = log_.texts(spdlog::level::err);
  std::ranges::sort(errors);
  std::vector<std::string> expected;
  for (const auto id : ids) {
    expected.push_back(fmt::format("task {} did not end in time", id));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(errors, expected);
  EXPECT_EQ(leds_->state("red_led_fp").trigger, "none");
}

TEST_F(ShutdownTest, ASecondShutdownFindsNothingToJoinOrStop) {
  // The tester shutdown works on the same supply and data, so the miner shutdown that follows
  // finds nothing to join or stop.
  runner_.run(shutdown_tester(std::make_shared<TesterController>(identifier::ControllerParts{ctrl_->psu, ctrl_->data},
                                                                 devices_->platform(), runner_.blocking())));
  const auto lines = log_.records().size();
  runner_.run(shutdown_miner(ctrl_));
  // The one extra record is the supply being disabled a second time. The supply stays off.
  EXPECT_EQ(log_.records().size(), lines + 1); // psu.disable again
  EXPECT_FALSE(peripherals_.power->is_on());
}

} // namespace
} // namespace kestrom::controller::test
