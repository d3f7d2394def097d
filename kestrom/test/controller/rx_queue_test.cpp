/*
 * Checks the two ways the controller empties the miner receive queue before a start.
 * check_rx_empty drops Solution messages silently, logs any other message as an error, and fails
 * only on a Shutdown. drain_messages logs each message it pops at debug level and fails at a
 * Shutdown. Both leave any message after a Shutdown queued. Both return at once on a closed queue
 * or when no receiver is installed. The check gives up with an error once a busy sender keeps the
 * queue from falling silent for its whole deadline.
 */
#include "kestrom/controller/rx_queue.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;
using namespace miner_utils::lib;

// A Solution with an empty UART payload is enough here, since neither operation looks inside it.
MinerMsg solution() { return Solution{1, kestrom::types::UartData{}}; }

class RxQueueTest : public ::testing::Test {
protected:
  // The receiver goes into the controller's miner_rx slot. The sender stays in tx_, which keeps
  // the channel open until tx_ is reset.
  void SetUp() override {
    auto [tx, rx] = miner_channel();
    tx_.emplace(std::move(tx));
    auto slot = ctrl_->miner_rx->try_write();
    (*slot)->emplace(std::move(rx));
  }

  void queue(std::vector<MinerMsg> messages) {
    for (auto &msg : messages) {
      ASSERT_TRUE(tx_->try_send(std::move(msg)));
    }
  }

  std::size_t queued() { return (**ctrl_->miner_rx->try_read())->size(); }

  Runner runner_;
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  std::optional<MinerSender> tx_;
  sim::LogCapture log_{"kestrom::controller"};
};

// Only the check's start line is logged, and the drain of an empty queue adds no record.
TEST_F(RxQueueTest, AnEmptyQueue) {
  EXPECT_TRUE(runner_.run(check_rx_empty(ctrl_)));
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"rx empty start test"});
  EXPECT_TRUE(runner_.run(drain_messages(ctrl_)));
  EXPECT_EQ(log_.records().size(), 1u);
}

TEST_F(RxQueueTest, TheCheckDropsSolutionsSilentlyAndNamesEverythingElse) {
  queue({solution(), ClearWork{}, solution()});
  EXPECT_TRUE(runner_.run(check_rx_empty(ctrl_)));
  EXPECT_EQ(log_.texts(spdlog::level::err), (std::vector<std::string>{"everything else: ClearWork"}));
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"rx empty start test"});
  EXPECT_EQ(queued(), 0u);
}

// A stop request during the check must not be lost: the start ends, as it would in the drain.
TEST_F(RxQueueTest, AShutdownDuringTheCheckEndsTheStart) {
  // The check pops the solution and the Shutdown, then stops, so the ClearWork is still queued.
  queue({solution(), Shutdown{}, ClearWork{}});
  const auto checked = runner_.run(check_rx_empty(ctrl_));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind, MinerError::Kind::InitializationShutdown);
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
  EXPECT_EQ(queued(), 1u) << "what follows stays queued";
}

TEST_F(RxQueueTest, TheDrainStopsAtAShutdownAndLeavesWhatFollows) {
  // Two messages are popped and logged before the Shutdown. The trailing solution stays queued.
  queue({solution(), ClearWork{}, Shutdown{}, solution()});
  const auto drained = runner_.run(drain_messages(ctrl_));
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().kind, MinerError::Kind::InitializationShutdown);
  const auto popped = log_.texts(spdlog::level::debug);
  ASSERT_EQ(popped.size(), 2u);
  EXPECT_TRUE(popped[0].starts_with("popping message: Solution(1, UartData")) << popped[0];
  EXPECT_EQ(popped[1], "popping message: ClearWork");
  EXPECT_EQ(queued(), 1u);
}

// Resetting tx_ closes the channel. The three queued solutions are still popped and logged before
// the warning.
TEST_F(RxQueueTest, AClosedQueueIsDrainedThenReported) {
  queue({solution(), solution(), solution()});
  tx_.reset();
  EXPECT_TRUE(runner_.run(drain_messages(ctrl_)));
  EXPECT_EQ(log_.texts(spdlog::level::debug).size(), 3u);
  EXPECT_EQ(log_.texts(spdlog::level::warn), std::vector<std::string>{"rx should not be disconnected"});
  // The check on a closed queue ends at once, without spinning.
  EXPECT_TRUE(runner_.run(check_rx_empty(ctrl_)));
}

// With the slot emptied there is nothing to read, and neither call logs anything.
TEST_F(RxQueueTest, WithoutAReceiverBothEndAtOnce) {
  {
    auto slot = ctrl_->miner_rx->try_write();
    (*slot)->reset();
  }
  EXPECT_TRUE(runner_.run(check_rx_empty(ctrl_)));
  EXPECT_TRUE(runner_.run(drain_messages(ctrl_)));
  EXPECT_TRUE(log_.records().empty());
}

TEST_F(RxQueueTest, AChainThatNeverFallsSilentGivesUpAtTheDeadline) {
  // The scaled clock shrinks the silence window and the deadline so the give-up path finishes
  // quickly.
  const common::ScaledClock scaled(50); // a 1 ms window, a 200 ms deadline
  // A backlog that a busy sender keeps topped up: no 1 ms of silence ever comes.
  std::vector<MinerMsg> backlog(5000, solution());
  queue(std::move(backlog));
  std::atomic<bool> stop{false};
  // The thread sends through its own copy of the sender. Failed sends are ignored because the
  // queue may be full.
  std::thread chatter([&, tx = *tx_]() mutable {
    while (!stop.load()) {
      for (int k = 0; k < 50; ++k) {
        (void)tx.try_send(solution());
      }
      std::this_thread::sleep_for(100us);
    }
  });
  const auto start = common::Clock::now();
  EXPECT_TRUE(runner_.run(check_rx_empty(ctrl_)));
  const auto took = common::Clock::now() - start;
  // The thread is stopped and joined before the checks, so no send races the rest of the test.
  stop = true;
  chatter.join();
  // The lower bound allows a little timer slack below the 200 ms deadline. The upper bound shows
  // that the check really gave up.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"check_rx_empty() -> rx did not fall silent within 200ms"});
  // Giving up at the deadline skips the start line logged when the queue empties normally.
  EXPECT_TRUE(log_.texts(spdlog::level::debug).empty());
}

} // namespace
} // namespace kestrom::controller::test
