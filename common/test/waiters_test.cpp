// A task left waiting in a lock's or a channel's line goes with its execution context, as the
// daemon's answers go with the connections' context before the tasks' context goes: nothing keeps
// it alive, and what it waited for completes it on no freed context afterwards.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/rwlock.hpp"

namespace asio = boost::asio;

namespace {

using Lock = common::AsyncRwLock<int>;

// True from the coroutine's start to the destruction of its frame.
struct Alive {
  explicit Alive(bool &flag) : flag(flag) { flag = true; }
  Alive(const Alive &) = delete;
  Alive &operator=(const Alive &) = delete;
  ~Alive() { flag = false; }
  bool &flag;
};

// A task of the tasks' context that keeps `kept` until its context goes.
asio::awaitable<void> keep_to_the_end([[maybe_unused]] std::shared_ptr<void> kept) {
  common::Timer never(co_await asio::this_coro::executor, common::Timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> wait_alive(bool &alive, std::function<asio::awaitable<void>()> wait) {
  const Alive marked(alive);
  co_await wait();
}

asio::awaitable<void> take_write(std::shared_ptr<Lock> lock) { auto held = co_await lock->write(); }
asio::awaitable<void> take_read(std::shared_ptr<Lock> lock) { auto held = co_await lock->read(); }
asio::awaitable<void> receive(std::shared_ptr<common::Receiver<int>> rx) { (void)co_await rx->recv(); }
asio::awaitable<void> send(common::Sender<int> tx) { (void)co_await tx.send(2); }

// A line held shut by `kept`, a wait in it, and whether the line is free once `kept` has gone.
struct Shut {
  std::shared_ptr<void> kept;
  std::function<asio::awaitable<void>()> wait;
  std::function<bool()> free;
};

Shut lock_held_for_writing(bool wait_to_write) {
  auto lock = std::make_shared<Lock>(0);
  auto held = std::make_shared<std::optional<common::WriteGuard<int>>>(lock->try_write());
  auto wait = [lock, wait_to_write] { return wait_to_write ? take_write(lock) : take_read(lock); };
  return {held, wait, [lock] { return lock->try_write().has_value(); }};
}

Shut empty_channel() {
  auto [tx, rx] = common::channel<int>(1);
  auto receiver = std::make_shared<common::Receiver<int>>(std::move(rx));
  return {std::make_shared<common::Sender<int>>(std::move(tx)), [receiver] { return receive(receiver); }, nullptr};
}

Shut full_channel() {
  auto made = common::channel<int>(1);
  auto tx = std::move(made.first);
  EXPECT_TRUE(tx.try_send(1));
  return {std::make_shared<common::Receiver<int>>(std::move(made.second)), [tx] { return send(tx); },
          [tx] { return tx.is_closed(); }};
}

struct LineCase {
  const char *name;
  std::function<Shut()> shut;
};

// The contexts are made and go in the daemon's order: the connections' context, made second,
// goes first, while a task of the tasks' context holds what an answer waits for.
TEST(WaitsTest, AWaitGoesWithItsContextAndNothingCompletesItAfterwards) {
  const LineCase cases[] = {
      {"a writer behind a writer", [] { return lock_held_for_writing(true); }},
      {"a reader behind a writer", [] { return lock_held_for_writing(false); }},
      {"a receiver on an empty channel", empty_channel},
      {"a sender on a full channel", full_channel},
  };
  for (const auto &line : cases) {
    SCOPED_TRACE(line.name);
    auto shut = line.shut();
    bool waiting = false;
    {
      asio::io_context tasks;
      {
        asio::io_context connections;
        asio::co_spawn(tasks, keep_to_the_end(std::move(shut.kept)), asio::detached);
        tasks.poll();
        // On a strand, as a connection runs.
        asio::co_spawn(asio::make_strand(connections), wait_alive(waiting, shut.wait), asio::detached);
        connections.poll();
        ASSERT_TRUE(waiting);
      }
      EXPECT_FALSE(waiting) << "the wait outlived its context";
    }
    // The holder went with the tasks' context, and its line let no one in.
    if (shut.free) {
      EXPECT_TRUE(shut.free());
    }
  }
}

// A lock handed to a task that its context never runs again stays taken: the waits behind it,
// of the same context, go with the context all the same, rather than wait for ever in a line
// that the lock keeps alive.
TEST(WaitsTest, WaitsBehindALockHandedToATaskThatNeverRanGoWithTheContext) {
  auto lock = std::make_shared<Lock>(0);
  auto reader = std::make_optional(lock->try_read());
  bool first = false;
  bool second = false;
  {
    asio::io_context connections;
    for (bool *alive : {&first, &second}) {
      asio::co_spawn(connections, wait_alive(*alive, [lock] { return take_write(lock); }), asio::detached);
      connections.poll();
    }
    // The first writer is handed the lock, and the context ends before it runs.
    reader.reset();
    ASSERT_TRUE(first && second);
  }
  EXPECT_FALSE(first);
  EXPECT_FALSE(second) << "the wait behind outlived its context";
}

// A writer that waits in front of a reader holds it back; when the writer's context goes, the
// reader behind it gets the lock.
TEST(WaitsTest, WaitsBehindAWaitThatWentMoveUp) {
  Lock lock(0);
  auto reader = lock.try_read();
  bool read = false;
  asio::io_context tasks;
  {
    asio::io_context connections;
    asio::co_spawn(
        connections, [&lock]() -> asio::awaitable<void> { auto held = co_await lock.write(); }, asio::detached);
    connections.poll();
    asio::co_spawn(
        tasks,
        [&lock, &read]() -> asio::awaitable<void> {
          auto held = co_await lock.read();
          read = true;
        },
        asio::detached);
    tasks.poll();
    ASSERT_FALSE(read);
  }
  tasks.poll();
  EXPECT_TRUE(read);
}

} // namespace
