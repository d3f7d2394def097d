/*
 * Exercises the controller's channels to board tasks: single and broadcast commands, the list of
 * connected boards, and synchronisation with its deadline. Each fake board from attach_boards runs
 * a task whose sender sits in hb_txs. A Shutdown command ends that task. The next send then finds
 * the channel closed and clears the board from hb_txs, hb_slots and the stored board stats. One
 * test exists only under the lock-order checker and checks which lock holdings around board
 * commands get reported.
 */
#include "kestrom/controller/board_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/lock_order.hpp"
#include "controller_support.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;
using Kind = MinerError::Kind;

class BoardChannelTest : public ::testing::Test {
protected:
  HashboardCmd reset_pin() { return HashboardCmd{HashboardCmd::ResetPin{1}}; }

  Runner runner_;
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(BoardChannelTest, ABoardWithoutSenderDropsTheCommandSilently) {
  // Before connecting the list is empty; afterwards slot 1 has no sender.
  runner_.run(send_msg_to_hashboard(ctrl_, 1, reset_pin()));
  attach_boards(runner_, *ctrl_, {0});
  runner_.run(send_msg_to_hashboard(ctrl_, 1, reset_pin()));
  runner_.run(send_msg_to_hashboard(ctrl_, 7, reset_pin()));
  runner_.run(send_msg_to_all_hashboards(ctrl_, reset_pin()));
  EXPECT_TRUE(log_.records().empty());
  // A slot the list lacks is a board without sender.
  EXPECT_EQ(runner_.run(sync_hashboard(ctrl_, 7)).error().kind, Kind::TxDiconnected);
}

TEST_F(BoardChannelTest, ARefusedCommandTakesTheBoardOutOfTheRun) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 1});
  {
    // The stats entry is filled so the test can show that a disconnect clears it.
    auto stats = ctrl_->data->boards.try_write();
    (**stats)[1] = miner_utils::data::BoardStats{};
  }
  // Shutdown ends board 1's task; the poll lets it finish before the next send.
  runner_.run(send_msg_to_hashboard(ctrl_, 1, HashboardCmd{HashboardCmd::Shutdown{}}));
  runner_.poll();
  ASSERT_TRUE(boards[1]->ended);

  // The first send to the ended task logs an error and a debug line and takes the board out of
  // every list.
  runner_.run(send_msg_to_hashboard(ctrl_, 1, reset_pin()));
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"sending message \"ResetPin(1)\" to hashboard1 failed with error: SendError(..)"});
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"disconnected channel to hb -> 1"});
  EXPECT_FALSE((**ctrl_->hb_txs->try_read())[1]);
  EXPECT_EQ((**ctrl_->hb_slots->try_read())[1].active, 0u);
  EXPECT_FALSE((**ctrl_->data->boards.try_read())[1]);
  EXPECT_EQ(runner_.run(connected_hashboards(ctrl_)), std::vector<std::uint32_t>{0});

  // Gone for good: the next command is dropped without a word.
  runner_.run(send_msg_to_hashboard(ctrl_, 1, reset_pin()));
  // Still the two records from before: the sender is gone, so this send is dropped like any
  // missing one.
  EXPECT_EQ(log_.records().size(), 2u);
}

TEST_F(BoardChannelTest, ACommandToAllReachesTheBoardsStillThere) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 1, 2});
  // Board 0's task ends first; the broadcast then finds its channel closed, logs it and still
  // reaches boards 1 and 2.
  runner_.run(send_msg_to_hashboard(ctrl_, 0, HashboardCmd{HashboardCmd::Shutdown{}}));
  runner_.poll();

  runner_.run(send_msg_to_all_hashboards(ctrl_, reset_pin()));
  runner_.poll();
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"disconnected channel to hb -> 0"});
  // The reset pin is the only command boards 1 and 2 received.
  EXPECT_EQ(boards[1]->commands.size(), 1u);
  EXPECT_EQ(boards[2]->commands.size(), 1u);
  EXPECT_EQ(runner_.run(connected_hashboards(ctrl_)), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(BoardChannelTest, ConnectedBoardsAreTheSlotsWithASender) {
  EXPECT_TRUE(runner_.run(connected_hashboards(ctrl_)).empty());
  attach_boards(runner_, *ctrl_, {0, 2});
  EXPECT_EQ(runner_.run(connected_hashboards(ctrl_)), (std::vector<std::uint32_t>{0, 2}));
}

// On a manual clock: an outcome that needs no deadline comes while the clock stands still, and
// an unanswered synchronisation fails exactly at its deadline, however late a loaded host runs.
TEST_F(BoardChannelTest, SynchronisationOutcomes) {
  // Time moves only when the test advances this clock, so a deadline can be hit exactly.
  const common::ManualClock clock;
  struct Case {
    const char *name;
    std::optional<SyncAnswer> answer; // none: no board in the slot
    bool task_gone;
    std::optional<Kind> error;
    bool at_the_deadline;
  };
  const Case cases[] = {
      {"own index", SyncAnswer::Own, false, std::nullopt, false},
      {"another index", SyncAnswer::Other, false, Kind::SyncHbError, false},
      {"no answer", SyncAnswer::Never, false, Kind::SyncHbError, true},
      {"no sender", std::nullopt, false, Kind::TxDiconnected, false},
      {"task gone", SyncAnswer::Own, true, Kind::TxDiconnected, false},
  };
  const auto deadline = platform::scaled(SYNC_DEADLINE);
  for (const auto &c : cases) {
    // A fresh controller for each case keeps earlier boards and senders out of it.
    auto ctrl = make_controller(runner_, make_store());
    auto boards =
        attach_boards(runner_, *ctrl, c.answer ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    if (c.answer) {
      boards[0]->answer = *c.answer;
    }
    if (c.task_gone) {
      runner_.run(send_msg_to_hashboard(ctrl, 1, HashboardCmd{HashboardCmd::Shutdown{}}));
      runner_.poll();
    }
    std::optional<std::expected<void, MinerError>> synced;
    runner_.spawn("sync", [&synced, ctrl]() -> asio::awaitable<void> { synced = co_await sync_hashboard(ctrl, 1); });
    // Runs every ready handler until none is left; only the deadline timer can still be waiting.
    while (runner_.poll() > 0) { // everything but the deadline's timer
    }
    if (c.at_the_deadline) {
      // One millisecond short of the deadline, the synchronisation must still be pending.
      clock.advance(deadline - std::chrono::milliseconds(1));
      runner_.run_until([&synced] { return synced.has_value(); }, std::chrono::milliseconds(50));
      EXPECT_FALSE(synced) << c.name << ": failed before its deadline";
      // The last millisecond reaches the deadline, and the failure must follow.
      clock.advance(std::chrono::milliseconds(1));
      EXPECT_TRUE(runner_.run_until([&synced] { return synced.has_value(); })) << c.name;
    }
    // In all the other cases the outcome came without the clock moving.
    ASSERT_TRUE(synced) << c.name << ": waited for the clock";
    if (c.error) {
      ASSERT_FALSE(*synced) << c.name;
      EXPECT_EQ(synced->error().kind, *c.error) << c.name;
    } else {
      EXPECT_TRUE(*synced) << c.name;
    }
  }
}

#ifdef KESTROM_LOCK_ORDER
// The test build's lock-order checker: a board's task may wait for the store's boards, so a
// command or the wait for its answer with a board lock held is reported.
TEST_F(BoardChannelTest, ABoardCommandUnderABoardLockIsReported) {
  using testing::ElementsAre;
  using testing::HasSubstr;
  attach_boards(runner_, *ctrl_, {0});
  std::vector<std::string> reports;
  // Reports go into the vector for this scope instead of their usual path.
  const common::lock_order::ScopedReport scope([&reports](const std::string &text) { reports.push_back(text); });
  runner_.run([this]() -> asio::awaitable<void> {
    // Holding the boards read lock across a send yields the first two reports.
    auto boards = co_await ctrl_->data->boards.read();
    co_await send_msg_to_hashboard(ctrl_, 0, reset_pin());
  }());
  runner_.run([this]() -> asio::awaitable<void> {
    // hb_slots is held across the wait; the reply is sent beforehand, so the wait returns at once.
    auto slots = co_await ctrl_->hb_slots->read();
    auto [reply, answers] = common::unbounded_channel<std::uint32_t>();
    (void)reply.try_send(0);
    (void)co_await wait_hashboard_reply(0, std::move(answers));
  }());
  EXPECT_THAT(reports, ElementsAre(HasSubstr("takes 'hb_txs' while it holds 'boards'"),
                                   HasSubstr("holds 'boards' across a board command"),
                                   HasSubstr("holds 'hb_slots' across a wait for a board's answer")));
  reports.clear();
  // A plain synchronisation releases each lock in time and reports nothing.
  runner_.run(sync_hashboard(ctrl_, 0)); // every lock let go in time
  EXPECT_TRUE(reports.empty());
}
#endif

} // namespace
} // namespace kestrom::controller::test
