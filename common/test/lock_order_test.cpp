/*
 * Tests lock-order checking on AsyncRwLock when it is compiled in. Each lock carries a rank, and a
 * task that takes locks against the ranking has a report sent to a sink that the fixture captures.
 * Ranks come in three kinds: whole-operation locks taken before any other, ordered locks taken in
 * rising number, and locks taken alone. Each run spawns one named task and drives it to its end,
 * and every report names the task and the locks involved.
 */
#include "common/lock_order.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/rwlock.hpp"
#include "common/spawn.hpp"

namespace {

namespace asio = boost::asio;
using common::LockRank;

#ifdef KESTROM_LOCK_ORDER

constexpr LockRank SLOT = LockRank::outer(1, "slot");
constexpr LockRank FIRST = LockRank::ordered(10, "first");
// Only 'second' is built with the extra flag, and only holding it across check_handoff is
// reported; holding 'first' there is not.
constexpr LockRank SECOND = LockRank::ordered(20, "second", true);
constexpr LockRank SINGLE = LockRank::alone("single");

class LockOrderTest : public ::testing::Test {
protected:
  // Runs `body` as the task "test steps" to its end.
  void run(asio::awaitable<void> body) {
    common::spawn(io_.get_executor(), {"common::lock_order_test", "steps"}, std::move(body));
    io_.run();
    // restart lets the same io_context run again for the next body after run() returned for lack
    // of work.
    io_.restart();
  }

  asio::io_context io_;
  std::vector<std::string> reports_;
  // While the fixture lives, each report's text is appended to reports_, which the tests then
  // compare.
  common::lock_order::ScopedReport scope_{[this](const std::string &text) { reports_.push_back(text); }};
  common::AsyncRwLock<int> slot_{0, SLOT};
  common::AsyncRwLock<int> first_{0, FIRST};
  common::AsyncRwLock<int> second_{0, SECOND};
  common::AsyncRwLock<int> single_{0, SINGLE};
  // A lock built without a rank is left out of the checks, so it may be taken under ranked locks
  // and under 'single'.
  common::AsyncRwLock<int> unranked_{0};
};

TEST_F(LockOrderTest, TakingLocksInOrderReportsNothing) {
  run([this]() -> asio::awaitable<void> {
    auto slot = co_await slot_.write();
    {
      auto first = co_await first_.read();
      auto second = co_await second_.write();
      auto unranked = co_await unranked_.write();
    }
    // 'single' is allowed because only the whole-operation 'slot' is still held; 'first' and
    // 'second' were released at the end of the block.
    auto single = co_await single_.write(); // under a whole-operation lock only
    auto unranked = co_await unranked_.read();
  }());
  run([this]() -> asio::awaitable<void> {
    { auto second = co_await second_.read(); }
    auto first = co_await first_.read(); // the earlier lock was let go
    co_await common::lock_order::check_handoff("board command");
  }());
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

TEST_F(LockOrderTest, ReportsAReversedPairWithBothLocksAndTheTask) {
  run([this]() -> asio::awaitable<void> {
    auto second = co_await second_.read();
    auto first = co_await first_.write();
  }());
  ASSERT_EQ(reports_.size(), 1U);
  // Order is by number: 'first' is 10 and 'second' is 20, so taking 10 while 20 is held is
  // reversed.
  EXPECT_EQ(reports_[0], "common::lock_order_test steps takes 'first' while it holds 'second': the order is reversed");
}

TEST_F(LockOrderTest, ReportsEveryOtherBreakOfTheRule) {
  run([this]() -> asio::awaitable<void> {
    auto single = co_await single_.read();
    auto first = co_await first_.read();
  }());
  run([this]() -> asio::awaitable<void> {
    auto first = co_await first_.read();
    auto single = co_await single_.read();
  }());
  run([this]() -> asio::awaitable<void> {
    auto first = co_await first_.read();
    auto slot = co_await slot_.read();
  }());
  run([this]() -> asio::awaitable<void> {
    auto first = co_await first_.read();
    // Even two read guards on one lock count as taking it twice.
    auto again = co_await first_.read();
  }());
  run([this]() -> asio::awaitable<void> {
    auto second = co_await second_.read();
    co_await common::lock_order::check_handoff("board command");
  }());
  // Each earlier run breaks one rule, and the reports appear in the order of those runs.
  const std::vector<std::string> expected{
      "common::lock_order_test steps takes 'first' while it holds 'single': nothing is taken while a lock that is "
      "taken alone is held",
      "common::lock_order_test steps takes 'single' while it holds 'first': a lock that is taken alone is taken with "
      "only whole-operation locks held",
      "common::lock_order_test steps takes 'slot' while it holds 'first': a whole-operation lock is taken before any "
      "other lock",
      "common::lock_order_test steps takes 'first' while it holds 'first': the same lock is taken twice",
      "common::lock_order_test steps holds 'second' across a board command",
  };
  EXPECT_EQ(reports_, expected);
}

// Each task keeps its own record: a lock another task holds is no part of this task's order, and
// a guard let go in another task leaves the task that took it.
TEST_F(LockOrderTest, EachTaskKeepsItsOwnRecord) {
  // kept outlives the holder task, so its write guard on 'second' stays held after that task has
  // ended.
  std::optional<common::WriteGuard<int>> kept;
  common::spawn(
      io_.get_executor(), {"common::lock_order_test", "holder"},
      [](common::AsyncRwLock<int> &second, std::optional<common::WriteGuard<int>> &out) -> asio::awaitable<void> {
        out.emplace(co_await second.write());
      }(second_, kept));
  io_.run();
  io_.restart();
  // A second task takes 'first' while 'second' is held by the first task; holdings are kept per
  // task, so nothing is reported.
  run([this]() -> asio::awaitable<void> { auto first = co_await first_.read(); }());
  // The guard is released on the test thread, outside any task, and must still leave the holder's
  // record.
  kept.reset();
  run([this]() -> asio::awaitable<void> { auto second = co_await second_.read(); }());
  EXPECT_TRUE(reports_.empty()) << reports_.front();
}

#else

// Without the checks compiled in, the ranked locks and the report sink are not built, so the test
// reports itself as skipped.
TEST(LockOrderTest, CheckedOnlyInTheTestBuild) { GTEST_SKIP() << "built without KESTROM_LOCK_ORDER"; }

#endif

} // namespace
