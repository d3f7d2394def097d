// The runtime's end: the daemon's life returns while an answer on the connections' thread waits
// for a lock that a task holds. Both contexts go, the connections' first, and neither the answer
// nor the task outlives them, nor does the task's end complete the answer on a freed context.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/rwlock.hpp"
#include "common/spawn.hpp"
#include "kestrom/main/startup.hpp"
#include "test_support/runner.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Lock = common::AsyncRwLock<int>;

asio::awaitable<void> hold_to_the_end(std::shared_ptr<Lock> lock) {
  auto held = co_await lock->read();
  common::Timer never(co_await asio::this_coro::executor, common::Timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> answer(std::shared_ptr<Lock> lock, std::atomic<bool> &answering) {
  struct Answering {
    std::atomic<bool> &flag;
    ~Answering() { flag = false; }
  } marked{answering};
  answering = true;
  auto held = co_await lock->write();
}

// Until `done` holds, looking every millisecond; false after the runner's limit.
template <typename Done> asio::awaitable<bool> until(Done done) {
  common::Timer pause(co_await asio::this_coro::executor);
  const auto limit = common::Clock::now() + test_support::WAIT_LIMIT;
  while (!done()) {
    if (common::Clock::now() > limit) {
      co_return false;
    }
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return true;
}

asio::awaitable<common::Result<void>> life(const kestrom::main::DaemonContext &context, std::shared_ptr<Lock> lock,
                                           std::atomic<bool> &answering) {
  const auto executor = co_await asio::this_coro::executor;
  common::spawn(executor, {"test", "holder"}, hold_to_the_end(lock));
  auto taken = [&lock] { return !lock->try_write(); };
  const bool held = co_await until(taken);
  common::spawn(context.connections, {"test", "answer"}, answer(lock, answering));
  // A reader gets in only while no writer waits.
  auto queued = [&lock] { return !lock->try_read(); };
  const bool waiting = co_await until(queued);
  if (!held || !waiting) {
    co_return std::unexpected(common::Error("the answer never waited for the task"));
  }
  co_return common::Result<void>{};
}

TEST(RuntimeTest, AnAnswerWaitingForATaskAtTheEndGoesWithTheRuntime) {
  auto lock = std::make_shared<Lock>(0);
  std::atomic<bool> answering = false;
  const char *argv[] = {"kestrom"};
  const auto status = kestrom::main::run_daemon(1, argv, [&] {
    return kestrom::main::Board{platform::Platform{},
                                [&](miner_utils::config::MinerCLI, const kestrom::main::DaemonContext &context) {
                                  return life(context, lock, answering);
                                },
                                nullptr};
  });
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(answering) << "the answer outlived the runtime";
  // The task went with its context, and let the lock go to no one.
  EXPECT_TRUE(lock->try_write());
}

} // namespace
