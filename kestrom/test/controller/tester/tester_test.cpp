#include "kestrom/controller/tester/tester.hpp"

#include <gtest/gtest.h>

#include "../controller_support.hpp"
#include "common/clock.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::tester {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using miner_utils::api::MinerState;
using spdlog::level::level_enum;
using test::Runner;

// A test run on a machine without boards, on a manual clock from the run on: the supply's settle
// times and the test's own timers run on the clock the test moves, so how long the test lasted is
// measured in the clock's time, whatever the host's load.
class TesterTest : public ::testing::Test {
protected:
  void SetUp() override {
    peripherals_ = sim::install_peripherals(*devices_);
    auto made = runner_.run(tester_setup(test::make_store(), devices_->platform(), runner_.blocking()));
    ASSERT_TRUE(made);
    ctrl_ = std::move(*made);
    clock_.emplace();
    auto [tx, rx] = miner_utils::lib::miner_channel();
    miner_tx_.emplace(std::move(tx));
    **ctrl_->miner_rx->try_write() = std::move(rx);
  }

  // Runs the test to its end, moving the clock in small steps; how far the clock moved.
  common::Clock::duration run_test() {
    runner_.spawn("tester", [this]() -> asio::awaitable<void> { result_ = co_await tester_run(ctrl_, state_, 3); });
    const auto started = clock_->now();
    for (int step = 0; step < 1000 && !result_; ++step) {
      while (runner_.poll() > 0) {
      }
      clock_->advance(100ms);
      runner_.run_for(1ms);
    }
    return clock_->now() - started;
  }

  sim::ScratchRoot root_;
  std::optional<common::ManualClock> clock_; // once the supply is set up
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  sim::Peripherals peripherals_;
  std::shared_ptr<TesterController> ctrl_;
  std::optional<miner_utils::lib::MinerSender> miner_tx_;
  Shared<MinerState> state_ = make_shared_lock(MinerState::Initializing);
  std::optional<std::expected<TestResults, miner_utils::api::MinerError>> result_;
  sim::LogCapture log_{"kestrom::controller::tester::bitmain"};
};

TEST_F(TesterTest, WithoutABoardTheTestStillRunsItsTwentySeconds) {
  const auto lasted = run_test();
  ASSERT_TRUE(result_);
  ASSERT_TRUE(*result_);
  EXPECT_EQ(**result_, TestResults{miner_utils::api::TestResultData{}});
  EXPECT_GE(lasted, TEST_LENGTH);
  EXPECT_EQ(**state_->try_read(), MinerState::Testing);
  EXPECT_EQ(log_.texts(level_enum::warn), (std::vector<std::string>{"run_select", "run_select done"}));
}

TEST_F(TesterTest, ShutdownEndsTheTestAtOnceWithTheSameResult) {
  ASSERT_TRUE(miner_tx_->try_send(miner_utils::lib::MinerMsg(miner_utils::lib::Shutdown{})));
  const auto lasted = run_test();
  ASSERT_TRUE(result_);
  ASSERT_TRUE(*result_);
  EXPECT_EQ(**result_, TestResults{miner_utils::api::TestResultData{}});
  // The supply's settle times alone: the test's own 20 s never ran.
  EXPECT_LT(lasted, TEST_LENGTH);
  EXPECT_EQ(log_.texts(level_enum::warn).back(), "run_select done");
}

} // namespace
} // namespace kestrom::controller::tester
