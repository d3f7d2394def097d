#include "platform/request_pool.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/co_spawn.hpp"
#include "platform/blocking.hpp"
#include "platform/thread_priority.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;
using platform::PoolResult;

// A pool of one thread and room for one job waiting, its thread held by a first job until the
// test lets it go (at the latest when the test ends, failed or not).
struct HeldPool {
  HeldPool() = default;
  HeldPool(const HeldPool &) = delete;
  HeldPool &operator=(const HeldPool &) = delete;
  ~HeldPool() { let_go(); }

  void let_go() {
    if (!let_go_) {
      let_go_ = true;
      release.set_value();
    }
  }

  platform::RequestPool pool{1, 1};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go_ = false;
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

  // The first job, once it holds the thread.
  [[nodiscard]] bool start(test_support::Runner &runner) {
    runner.spawn("holder", hold());
    return runner.run_until([this] { return holding.load(); });
  }

  // A job that returns `value` into `next`, in the background.
  void queue_next(test_support::Runner &runner, int value) { runner.spawn("next", take_next(value)); }
  asio::awaitable<void> take_next(int value) {
    auto work = [value] { return value; };
    next = co_await pool.run(std::move(work));
  }
  std::optional<PoolResult<int>> next;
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

// Requests take what the devices' work leaves.
TEST(RequestPoolTest, ItsThreadsRunAtARequestThreadsPriority) {
  test_support::Runner runner;
  platform::RequestPool pool(2, 4);
  const auto process = platform::process_niceness();
  ASSERT_TRUE(process.has_value());
  auto niceness = [] { return platform::this_thread_niceness(); };
  const auto got = runner.run(pool.run(std::move(niceness)));
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, std::min(*process + platform::REQUEST_NICENESS, 19));
}

// The queue refuses a request's job rather than grow; the jobs it took still run, and the pool
// takes work again once it has room.
TEST(RequestPoolTest, AFullQueueRefusesAtOnce) {
  test_support::Runner runner;
  HeldPool held;
  ASSERT_TRUE(held.start(runner));
  held.queue_next(runner, 2);
  bool ran = false;
  auto refused = runner.run(held.pool.run([&ran] {
    ran = true;
    return 3;
  }));
  EXPECT_EQ(refused, std::unexpected(platform::REFUSED));
  EXPECT_FALSE(ran);
  // The daemon's own work waits its turn behind the full queue.
  std::optional<PoolResult<int>> own;
  auto queue_own = [&]() -> asio::awaitable<void> {
    own = co_await held.pool.run([] { return 5; }, {}, platform::Whose::Daemon);
  };
  runner.spawn("own", queue_own());
  runner.poll();
  EXPECT_FALSE(own);
  held.let_go();
  ASSERT_TRUE(runner.run_until([&] { return held.first && held.next && own; }));
  EXPECT_EQ(*held.first, 1);
  EXPECT_EQ(*held.next, 2);
  EXPECT_EQ(*own, 5);
  EXPECT_EQ(runner.run(held.pool.run([] { return 4; })), 4);
}

// A job whose request has gone, or whose task was cancelled, while it waited is dropped unrun, and
// its place in the queue goes to the next job before a thread is free.
TEST(RequestPoolTest, AJobNoOneWaitsForAnyMoreIsDroppedUnrun) {
  for (const bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancelled" : "request gone");
    test_support::Runner runner;
    HeldPool held;
    ASSERT_TRUE(held.start(runner));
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
    } else {
      gone->store(true);
    }
    held.queue_next(runner, 2);
    ASSERT_TRUE(runner.run_until([&] { return ended; }));
    EXPECT_EQ(got, std::unexpected(platform::DROPPED));
    EXPECT_EQ(by_cancel, thrown != nullptr);
    EXPECT_FALSE(held.next) << "queued behind the held job";
    held.let_go();
    ASSERT_TRUE(runner.run_until([&] { return held.next && held.first; }));
    EXPECT_FALSE(ran);
    EXPECT_EQ(*held.next, 2);
  }
}

// As on the blocking pool, an exception of the work reaches the task that awaits it; the pool's
// thread goes on with the next job.
TEST(RequestPoolTest, AJobThatThrowsHandsItsExceptionToItsTask) {
  test_support::Runner runner;
  platform::RequestPool pool(1, 1);
  auto fails = []() -> int { throw std::runtime_error("out of memory"); };
  EXPECT_THROW(runner.run(pool.run(fails)), std::runtime_error);
  EXPECT_EQ(runner.run(pool.run([] { return 5; })), 5);
}

// Stopping tells the tasks of the jobs still queued that theirs will not run, waits for the one
// running, and refuses what comes after.
TEST(RequestPoolTest, StopDropsTheQueuedJobsAndWaitsForTheRunningOne) {
  test_support::Runner runner;
  HeldPool held;
  ASSERT_TRUE(held.start(runner));
  held.queue_next(runner, 2);
  runner.poll();
  std::thread stopper([&held] { held.pool.stop(); });
  const bool heard = runner.run_until([&] { return held.next.has_value(); });
  held.let_go();
  stopper.join();
  ASSERT_TRUE(heard);
  EXPECT_EQ(*held.next, std::unexpected(platform::DROPPED));
  ASSERT_TRUE(runner.run_until([&] { return held.first.has_value(); }));
  EXPECT_EQ(*held.first, 1);
  EXPECT_EQ(runner.run(held.pool.run([] { return 3; })), std::unexpected(platform::REFUSED));
}

// A job's work may hold the last reference to its pool (a route's lambda holding its services):
// the pool then goes from its own thread, which must not wait for itself.
TEST(RequestPoolTest, AJobHoldingTheLastReferenceLetsThePoolGoFromItsOwnThread) {
  std::promise<void> gone;
  // Signals once the reference it holds has been let go.
  struct LastHold {
    LastHold(std::shared_ptr<platform::RequestPool> held, std::promise<void> &signal)
        : pool(std::move(held)), done(signal) {}
    LastHold(const LastHold &) = delete;
    LastHold &operator=(const LastHold &) = delete;
    ~LastHold() {
      pool.reset();
      done.set_value();
    }
    std::shared_ptr<platform::RequestPool> pool;
    std::promise<void> &done;
  };
  std::promise<void> go;
  auto pool = std::make_shared<platform::RequestPool>(2, 4);
  auto hold = std::make_shared<LastHold>(pool, gone);
  ASSERT_TRUE(pool->post([hold = std::move(hold), gate = go.get_future()]() mutable { gate.wait(); }));
  pool.reset();
  go.set_value();
  gone.get_future().wait();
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
  held.let_go();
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
