/*
 * Runs the clock-change tasks of the bitcoin_bm19 miner against fake boards and checks the miner
 * state and the reply each task sends. The fixture's stored config gives board 0 one chip at {50,
 * 55}, board 1 one chip at {60, 40} and board 2 an empty list. Each test then spawns or runs a
 * task on the runner and reads the shared state through the same lock the task writes. Apart from
 * the state, the only results the tests see are the reply channel and the captured error log.
 */
#include <gtest/gtest.h>

#include "../../controller_support.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/tuning_tasks.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

using controller::test::attach_boards;
using controller::test::make_controller;
using controller::test::make_store;
using controller::test::Runner;
using controller::test::SyncAnswer;
using miner_utils::api::MinerState;
using namespace std::chrono_literals;
namespace asio = boost::asio;

class TuningTasksTest : public ::testing::Test {
protected:
  TuningTasksTest() {
    miner_utils::config::HwConfig hw;
    hw.core_clk = {{{50.0F, 55.0F}}, {{60.0F, 40.0F}}, {}};
    ctrl_ = make_controller(runner_, make_store(hw));
  }

  [[nodiscard]] MinerState state() const { return **state_->try_read(); }

  // Members are built in declaration order, so the scaled clock exists before the runner and
  // controller are made and outlives them.
  const common::ScaledClock scaled_{100};
  Runner runner_;
  RunState state_ = std::make_shared<common::AsyncRwLock<MinerState>>(MinerState::Mining);
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller::miner::bitcoin_bm19"};
};

TEST_F(TuningTasksTest, TheRunReadsTuningDuringAChangeAndTheReplyComesAfterTheStateIsBack) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  boards[0]->answer = SyncAnswer::Never; // every read-back waits for the sync deadline
  auto [reply, replies] = miner_utils::lib::reply_channel();
  bool ended = false;
  runner_.spawn("change clocks", [&, reply]() mutable -> asio::awaitable<void> {
    co_await change_clks_task(state_, ctrl_, std::move(reply), true);
    ended = true;
  });
  // The outer sender is replaced after the spawn, but the task keeps the one it captured, so the
  // answer still arrives on replies.
  reply = miner_utils::lib::reply_channel().first;
  EXPECT_TRUE(runner_.run_until([&] { return state() == MinerState::Tuning; }));
  // No answer has been sent while the state still reads Tuning.
  EXPECT_FALSE(replies.try_recv());
  const auto answer = runner_.next(replies, 5000ms);
  EXPECT_EQ(answer, true);
  EXPECT_EQ(state(), MinerState::Mining);
  EXPECT_TRUE(ended);
}

TEST_F(TuningTasksTest, AStateSetDuringTheChangeIsKept) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  boards[0]->answer = SyncAnswer::Never;
  auto [reply, replies] = miner_utils::lib::reply_channel();
  runner_.spawn("change clocks", change_clks_task(state_, ctrl_, std::move(reply), true));
  ASSERT_TRUE(runner_.run_until([&] { return state() == MinerState::Tuning; }));
  *state_->try_write().value() = MinerState::Idling; // the run has ended meanwhile
  // The reply is still true, and the state written meanwhile is not overwritten with Mining.
  EXPECT_EQ(runner_.next(replies, 5000ms), true);
  EXPECT_EQ(state(), MinerState::Idling);
}

TEST_F(TuningTasksTest, FailedChangesAreLoggedAndStillAnsweredTrue) {
  attach_boards(runner_, *ctrl_, {0, 1});
  {
    auto [reply, replies] = miner_utils::lib::reply_channel();
    // Board 1 ramps 60, 55, 50 and fails on 45, which gives the first error line checked below;
    // the reply is true all the same.
    runner_.run(change_clks_task(state_, ctrl_, std::move(reply), true));
    EXPECT_EQ(replies.try_recv().value(), true);
  }
  {
    auto [reply, replies] = miner_utils::lib::reply_channel();
    runner_.run(change_chip_clks_task(state_, ctrl_, std::move(reply)));
    EXPECT_EQ(replies.try_recv().value(), true);
  }
  EXPECT_EQ(log_.texts(spdlog::level::err),
            (std::vector<std::string>{"hb1 ramp_clks() -> Bad clk: 45", "set_chip_clks() -> Bad clk: 45"}));
  // A failed change leaves the state as it found it.
  EXPECT_EQ(state(), MinerState::Mining);
}

} // namespace
} // namespace kestrom::controller::miner::bitcoin_bm19
