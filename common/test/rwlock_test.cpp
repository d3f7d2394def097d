/*
 * Tests AsyncRwLock, a reader-writer lock whose read and write are awaited by coroutines, and
 * whose try_read and try_write return an empty optional at once when the lock is not free. Guards
 * release the lock when destroyed or reset. The tests check that a waiting writer keeps later
 * readers out, readers share, a waiting task leaves its thread free, a cancelled writer lets
 * queued readers through, and exclusion holds across a thread pool.
 */
#include "common/clock.hpp"
#include "common/rwlock.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  // The timer is built on the coroutine's own executor, so it runs on whichever context spawned
  // the task; under ManualClock it ends only when that clock is advanced.
  common::Timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLockTest, WaitingWriterHoldsBackLaterReaders) {
  asio::io_context ioc;
  common::AsyncRwLock<int> lock(0);
  Events events;

  // A reader holds the lock from the start, so the writer spawned next has to queue.
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.write();
        events.push_back("writer");
        *value = 1;
      },
      asio::detached);
  // poll runs only handlers that are ready: the writer starts and suspends waiting, and poll
  // returns without blocking.
  ioc.poll();
  EXPECT_FALSE(lock.try_read()); // it would overtake the waiting writer
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.read();
        events.push_back("reader saw " + std::to_string(*value));
      },
      asio::detached);
  ioc.poll();
  // Neither the writer nor the later reader has run, because both wait behind the first reader.
  EXPECT_TRUE(events.empty());

  // Releasing the first reader wakes the writer, which sets 1; the reader then sees 1, which
  // proves it did not enter ahead of the writer.
  first_reader.reset();
  ioc.run();
  EXPECT_EQ(events, (Events{"writer", "reader saw 1"}));
}

TEST(AsyncRwLockTest, ReadersShareAndWriterWaitsForAllOfThem) {
  constexpr int READERS = 8;
  asio::io_context ioc;
  common::AsyncRwLock<int> lock(0);
  int holding = 0;
  int most = 0;
  int holding_when_written = -1;
  for (int i = 0; i < READERS; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto value = co_await lock.read();
          most = std::max(most, ++holding);
          co_await sleep_for(10ms);
          --holding;
        },
        asio::detached);
  }
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.write();
        // The writer is spawned last and sees holding at 0, so it ran only after every reader had
        // left.
        holding_when_written = holding;
      },
      asio::detached);
  ioc.run();
  EXPECT_EQ(most, READERS);
  EXPECT_EQ(holding_when_written, 0);
}

// One thread only: if a waiting task blocked it, nothing else could run and the holder could
// never release. The clock moves only when told, so a loaded host cannot reorder the sleeps.
TEST(AsyncRwLockTest, WaitingTaskLeavesTheThreadFree) {
  const common::ManualClock clock;
  asio::io_context ioc;
  common::AsyncRwLock<int> lock(0);
  Events events;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.write();
        events.push_back("A holds");
        co_await sleep_for(20ms);
        events.push_back("A releases");
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        events.push_back("B waits");
        auto value = co_await lock.write();
        events.push_back("B holds");
      },
      asio::detached);
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        co_await sleep_for(5ms);
        events.push_back("C runs");
      },
      asio::detached);
  // Runs handlers until `count` events have been seen, or the io_context has nothing left to do.
  const auto run_until_seen = [&ioc, &events](std::size_t count) {
    // run_one_for returns 0 when nothing ran within 5 s, which ends the loop instead of hanging.
    while (events.size() < count && ioc.run_one_for(5s) > 0) {
    }
  };
  // A takes the lock and starts its 20 ms sleep, B logs and waits, and C starts its 5 ms sleep.
  ioc.poll();
  EXPECT_EQ(events, (Events{"A holds", "B waits"}));
  // At 5 ms only C's timer is due, so C runs while A still holds the lock and B still waits.
  clock.advance(5ms);
  run_until_seen(3);
  EXPECT_EQ(events, (Events{"A holds", "B waits", "C runs"}));
  // 15 ms more makes 20: A's sleep ends, its guard is released at the end of its body, and B gets
  // the lock.
  clock.advance(15ms);
  run_until_seen(5);
  EXPECT_EQ(events, (Events{"A holds", "B waits", "C runs", "A releases", "B holds"}));
}

TEST(AsyncRwLockTest, CancelledWriterLetsLaterReadersIn) {
  asio::io_context ioc;
  common::AsyncRwLock<int> lock(0);
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);

  asio::cancellation_signal cancel;
  std::exception_ptr error;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.write();
        *value = 1;
      },
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { error = e; }));
  bool read = false;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto value = co_await lock.read();
        read = true;
      },
      asio::detached);
  ioc.poll();
  EXPECT_FALSE(read); // behind the waiting writer

  // Terminal cancellation takes the writer out of the queue, and the reader behind it then enters
  // beside the first reader.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  EXPECT_TRUE(read);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error &e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  reader.reset();
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  // The cancelled writer never got the lock, so the value is still 0.
  EXPECT_EQ(**writer, 0);
}

TEST(AsyncRwLockTest, TryLocksAndGuards) {
  common::AsyncRwLock<std::string> lock("a");
  {
    auto reader = lock.try_read();
    ASSERT_TRUE(reader);
    // try_read gives an optional guard: one dereference reaches the guard, and a second
    // dereference or -> reaches the value.
    EXPECT_EQ((*reader)->size(), 1u);
    EXPECT_FALSE(lock.try_write());
    // Readers share, so a second try_read succeeds while one is held, and its temporary guard is
    // released at once.
    EXPECT_TRUE(lock.try_read());
  }
  {
    auto writer = lock.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    **writer += "b";
    // Moving the guard keeps the lock write-held; the moved-from guard must not release it.
    auto moved = std::move(*writer);
    EXPECT_FALSE(lock.try_read());
  }
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  EXPECT_EQ(**reader, "ab");
}

// Many tasks on several threads: writers are alone, readers never meet a writer, no update is lost.
TEST(AsyncRwLockTest, ExclusionHoldsAcrossThreads) {
  constexpr int TASKS = 64;
  constexpr int ROUNDS = 50;
  asio::thread_pool pool(4);
  common::AsyncRwLock<int> lock(0);
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> violated{false};
  for (int t = 0; t < TASKS; ++t) {
    asio::co_spawn(
        pool,
        [&, t]() -> asio::awaitable<void> {
          for (int round = 0; round < ROUNDS; ++round) {
            // Worked count: for each task 16 or 17 of its 50 rounds satisfy this, which gives 1067
            // writes over the 64 tasks, recounted below with the same formula.
            if ((t + round) % 3 == 0) {
              auto value = co_await lock.write();
              // fetch_add returns the previous count, so any nonzero value means another writer
              // was already inside.
              if (writers_inside.fetch_add(1) != 0 || readers_inside != 0) {
                violated = true;
              }
              // Posting back to the pool suspends while the guard is held, giving other threads
              // the chance to enter if exclusion failed.
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              ++*value;
              --writers_inside;
            } else {
              auto value = co_await lock.read();
              ++readers_inside;
              if (writers_inside != 0) {
                violated = true;
              }
              co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
              --readers_inside;
            }
          }
        },
        asio::detached);
  }
  pool.join();
  EXPECT_FALSE(violated);
  int writes = 0;
  for (int t = 0; t < TASKS; ++t) {
    for (int round = 0; round < ROUNDS; ++round) {
      writes += (t + round) % 3 == 0 ? 1 : 0;
    }
  }
  auto value = lock.try_read();
  ASSERT_TRUE(value);
  // Each write added one under exclusion, so the final value must equal the counted writes.
  EXPECT_EQ(**value, writes);
}

} // namespace
