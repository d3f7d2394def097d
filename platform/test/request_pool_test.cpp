#include "platform/request_pool.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/co_spawn.hpp"
#include "platform/blocking.hpp"
#include "platform/thread_priority.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;
using platform::PoolResult;

// A pool of one thread for strangers' jobs and room for one waiting, that thread held by a first
// job until the test lets it go (at the latest when the test ends, failed or not).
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

// The queue refuses a stranger's job rather than grow; the jobs it took still run, and the pool
// takes work again once it has room. Strangers' jobs never take the pool's last thread nor the
// owner's room: the owner's and the daemon's run at once beside them.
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
  for (const auto whose : {platform::Whose::Owner, platform::Whose::Daemon}) {
    EXPECT_EQ(runner.run(held.pool.run([] { return 5; }, {}, whose)), 5);
  }
  EXPECT_FALSE(held.next) << "a stranger's job took the thread kept for the others'";
  held.let_go();
  ASSERT_TRUE(runner.run_until([&] { return held.first && held.next; }));
  EXPECT_EQ(*held.first, 1);
  EXPECT_EQ(*held.next, 2);
  EXPECT_EQ(runner.run(held.pool.run([] { return 4; })), 4);
}

// With every thread busy, the daemon's own jobs go first, then the owner's, then strangers' in
// the order they came; the owner's have a bound of their own, which strangers' jobs do not use.
TEST(RequestPoolTest, JobsTakeTheirTurnsByWhoseTheyAre) {
  test_support::Runner runner;
  platform::RequestPool pool(1, 2);
  std::array<std::promise<void>, 2> releases;
  std::array<std::shared_future<void>, 2> released{releases[0].get_future().share(), releases[1].get_future().share()};
  std::array<bool, 2> let_go{};
  const auto release = [&](std::size_t k) {
    if (!std::exchange(let_go[k], true)) {
      releases[k].set_value();
    }
  };
  // Let go however the test ends, or the pool's threads would wait for ever.
  std::shared_ptr<void> release_all(nullptr, [&release](void *) {
    release(0);
    release(1);
  });
  std::atomic<int> holding{0};
  std::mutex mutex;
  std::vector<std::string> order;
  const auto done = [&] {
    const std::lock_guard lock(mutex);
    return order.size();
  };
  auto job = [&](std::string name, platform::Whose whose, int hold) -> asio::awaitable<void> {
    auto work = [&, name, hold] {
      if (hold >= 0) {
        ++holding;
        released[static_cast<std::size_t>(hold)].wait();
      }
      const std::lock_guard lock(mutex);
      order.push_back(name);
    };
    const auto ran = co_await pool.run(std::move(work), {}, whose);
    if (!ran) {
      const std::lock_guard lock(mutex);
      order.push_back(name + " refused");
    }
  };
  runner.spawn("stranger holding", job("stranger holding", platform::Whose::Stranger, 0));
  ASSERT_TRUE(runner.run_until([&] { return holding == 1; }));
  runner.spawn("owner holding", job("owner holding", platform::Whose::Owner, 1));
  ASSERT_TRUE(runner.run_until([&] { return holding == 2; }));
  for (const auto &[name, whose] :
       {std::pair("stranger 1", platform::Whose::Stranger), std::pair("owner 1", platform::Whose::Owner),
        std::pair("stranger 2", platform::Whose::Stranger), std::pair("owner 2", platform::Whose::Owner),
        std::pair("owner 3", platform::Whose::Owner), std::pair("stranger 3", platform::Whose::Stranger),
        std::pair("daemon", platform::Whose::Daemon)}) {
    runner.spawn(name, job(name, whose, -1));
    runner.poll();
  }
  ASSERT_TRUE(runner.run_until([&] { return done() == 2; }));
  // One thread let go takes every job in turn while the other stays held.
  release(0);
  ASSERT_TRUE(runner.run_until([&] { return done() == 8; }));
  release(1);
  ASSERT_TRUE(runner.run_until([&] { return done() == 9; }));
  EXPECT_EQ(order, (std::vector<std::string>{"owner 3 refused", "stranger 3 refused", "stranger holding", "daemon",
                                             "owner 1", "owner 2", "stranger 1", "stranger 2", "owner holding"}));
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

// A task's context may go as soon as its job's result has reached it, while the pool's thread,
// which the job's work let go of the pool, is still returning from handing the result over.
TEST(RequestPoolTest, ATasksContextMayGoOnceItsResultHasArrived) {
  for (int round = 0; round < 300; ++round) {
    auto pool = std::make_shared<platform::RequestPool>(1, 4);
    auto io = std::make_unique<asio::io_context>();
    std::atomic<bool> arrived = false;
    auto work = [held = pool] { return 1; };
    auto task = [&arrived](std::shared_ptr<platform::RequestPool> on, decltype(work) job) -> asio::awaitable<void> {
      const auto got = co_await on->run(std::move(job));
      arrived = got.has_value();
    };
    common::co_spawn(*io, task(std::move(pool), std::move(work)), asio::detached);
    while (!arrived) {
      io->run_one();
    }
    io.reset();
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
