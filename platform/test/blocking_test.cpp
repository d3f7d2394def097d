#include "platform/blocking.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "common/co_spawn.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;

// A result without a default value must still come through.
struct Reading {
  explicit Reading(std::thread::id id) : worker(id) {}
  std::thread::id worker;
};

TEST(BlockingTest, WorkRunsOnThePoolAndTheTaskResumesOnItsOwnThread) {
  test_support::Runner runner;
  std::optional<Reading> reading;
  std::thread::id resumed_on;
  auto task = [&]() -> boost::asio::awaitable<void> {
    reading = co_await platform::run_blocking(runner.blocking(), [] { return Reading(std::this_thread::get_id()); });
    co_await platform::sleep_for(std::chrono::milliseconds(1));
    resumed_on = std::this_thread::get_id();
  };
  runner.run(task());
  ASSERT_TRUE(reading);
  EXPECT_NE(reading->worker, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

// A request dropped or a run torn down while its device work blocks: the work ends, the task gets
// its result, its next wait ends it as cancelled, and nothing escapes onto the pool's threads.
TEST(BlockingTest, ATaskCancelledWhileItsWorkRunsGetsTheResultAndEndsAsCancelled) {
  test_support::Runner runner;
  std::atomic<bool> working{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::optional<int> got;
  auto task = [&]() -> asio::awaitable<void> {
    auto work = [&working, released] {
      working = true;
      released.wait();
      return 7;
    };
    got = co_await platform::run_blocking(runner.blocking(), std::move(work));
    co_await platform::sleep_for(std::chrono::milliseconds(1));
  };
  asio::cancellation_signal cancel;
  std::exception_ptr thrown;
  bool ended = false;
  common::co_spawn(runner.io(), task(), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     thrown = std::move(e);
                     ended = true;
                   }));
  ASSERT_TRUE(runner.run_until([&] { return working.load(); }));
  cancel.emit(asio::cancellation_type::terminal);
  // Were the cancellation passed on to the pool, it would have arrived there once a marker posted
  // after it has run on the pool's one free thread.
  runner.poll();
  std::promise<void> marker;
  asio::post(runner.blocking(), [&marker] { marker.set_value(); });
  marker.get_future().wait();
  release.set_value();
  ASSERT_TRUE(runner.run_until([&] { return ended; }));
  EXPECT_EQ(got, 7);
  ASSERT_TRUE(thrown);
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error &e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// Cancelled as it hands its work over: the cancellation reaches the pool on one thread while
// another takes the work. Whichever comes first, the task ends (cancelled, or with the result)
// and nothing escapes onto the pool's threads, which would end the process.
TEST(BlockingTest, ATaskCancelledAsItsWorkIsHandedOverEnds) {
  test_support::Runner runner;
  for (int round = 0; round < 2000; ++round) {
    auto task = [&]() -> asio::awaitable<void> {
      (void)co_await platform::run_blocking(runner.blocking(), [] { return 7; });
    };
    asio::cancellation_signal cancel;
    bool ended = false;
    common::co_spawn(runner.io(), task(),
                     asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr &) { ended = true; }));
    runner.poll();
    // From the task's own executor, as a run's owner cancels it.
    asio::post(runner.io(), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(runner.run_until([&] { return ended; })) << "round " << round;
    // The task may have ended before the cancellation ran: let it run while its signal lives.
    runner.poll();
  }
}

} // namespace
