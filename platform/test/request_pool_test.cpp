#include "platform/request_pool.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/co_spawn.hpp"
#include "platform/blocking.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;
using platform::PoolResult;

// A pool of one thread and room for one job waiting, its thread held by a first job until the
// test lets it go.
struct HeldPool {
  platform::RequestPool pool{1, 1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  std::optional<PoolResult<int>> first;

  asio::awaitable<void> hold() {
    auto work = [this] {
      holding = true;
      released.wait();
      return 1;
    };
    first = co_await pool.run(std::move(work));
  }
};

TEST(RequestPoolTest, WorkRunsOnThePoolAndTheTaskResumesOnItsOwnThread) {
  test_support::Runner runner;
  platform::RequestPool pool(2, 4);
  std::thread::id ran_on;
  std::thread::id resumed_on;
  auto task = [&]() -> asio::awaitable<PoolResult<int>> {
    auto work = [&ran_on] {
      ran_on = std::this_thread::get_id();
      return 7;
    };
    auto got = co_await pool.run(std::move(work));
    resumed_on = std::this_thread::get_id();
    co_return got;
  };
  EXPECT_EQ(runner.run(task()), 7);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// The queue refuses rather than grows; the jobs it took still run, and the pool takes work again
// once it has room.
TEST(RequestPoolTest, AFullQueueRefusesAtOnce) {
  test_support::Runner runner;
  HeldPool held;
  runner.spawn("holder", held.hold());
  ASSERT_TRUE(runner.run_until([&] { return held.holding.load(); }));
  std::optional<PoolResult<int>> queued;
  auto queue = [&]() -> asio::awaitable<void> { queued = co_await held.pool.run([] { return 2; }); };
  runner.spawn("queued", queue());
  bool ran = false;
  auto refused = runner.run(held.pool.run([&ran] {
    ran = true;
    return 3;
  }));
  EXPECT_EQ(refused, std::unexpected(platform::REFUSED));
  EXPECT_FALSE(ran);
  held.release.set_value();
  ASSERT_TRUE(runner.run_until([&] { return held.first && queued; }));
  EXPECT_EQ(*held.first, 1);
  EXPECT_EQ(*queued, 2);
  EXPECT_EQ(runner.run(held.pool.run([] { return 4; })), 4);
}

// A job whose request has gone, or whose task was cancelled, while it waited is dropped unrun.
TEST(RequestPoolTest, AJobNoOneWaitsForAnyMoreIsDroppedUnrun) {
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancelled" : "request gone");
    test_support::Runner runner;
    HeldPool held;
    runner.spawn("holder", held.hold());
    ASSERT_TRUE(runner.run_until([&] { return held.holding.load(); }));
    auto gone = std::make_shared<std::atomic<bool>>(false);
    bool ran = false;
    std::optional<PoolResult<void>> got;
    std::exception_ptr thrown;
    bool ended = false;
    auto task = [&]() -> asio::awaitable<void> {
      got = co_await held.pool.run([&ran] { ran = true; }, gone);
      co_await platform::sleep_for(std::chrono::milliseconds(1));
    };
    asio::cancellation_signal cancel;
    common::co_spawn(runner.io(), task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                       thrown = std::move(e);
                       ended = true;
                     }));
    runner.poll();
    if (by_cancel) {
      cancel.emit(asio::cancellation_type::terminal);
      // Dropped at once: the queue has room again before a thread is free.
      ASSERT_TRUE(runner.run_until([&] { return ended; }));
      EXPECT_TRUE(thrown);
    } else {
      gone->store(true);
    }
    held.release.set_value();
    ASSERT_TRUE(runner.run_until([&] { return ended && held.first; }));
    EXPECT_FALSE(ran);
    if (!by_cancel) {
      EXPECT_EQ(got, std::unexpected(platform::DROPPED));
    }
  }
}

// Work a thread has taken runs to its end: the task gets its result and its next wait ends it.
TEST(RequestPoolTest, ATaskCancelledWhileItsWorkRunsGetsTheResultAndEndsAsCancelled) {
  test_support::Runner runner;
  HeldPool held;
  std::exception_ptr thrown;
  bool ended = false;
  auto task = [&]() -> asio::awaitable<void> {
    co_await held.hold();
    co_await platform::sleep_for(std::chrono::milliseconds(1));
  };
  asio::cancellation_signal cancel;
  common::co_spawn(runner.io(), task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     thrown = std::move(e);
                     ended = true;
                   }));
  ASSERT_TRUE(runner.run_until([&] { return held.holding.load(); }));
  cancel.emit(asio::cancellation_type::terminal);
  runner.poll();
  EXPECT_FALSE(ended);
  held.release.set_value();
  ASSERT_TRUE(runner.run_until([&] { return ended; }));
  EXPECT_EQ(held.first, 1);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error &e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

} // namespace
