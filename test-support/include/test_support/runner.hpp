#pragma once
// The one way tests run tasks: on the calling thread, on one io_context, with a blocking pool
// beside it for device work.
//
//   test_support::Runner runner;
//   auto value = runner.run(task());        // until `task` ends: its value, or what it threw
//   runner.spawn("reader", read_lines());   // in the background; if it throws, the test fails
//   runner.run_for(50ms);                   // everything, for a while of real time
//   runner.poll();                          // what is ready now
//   runner.run_until([&] { return done; }); // until a condition holds, within a limit
//
// A task that throws fails the test: run() rethrows, spawn() reports a failure. A task that can
// never end (nothing left to run) or outlasts the limit fails the test too, instead of hanging.
// The runner's limits are real time whatever clock is installed, so a test on a manual clock that
// forgets to move it still ends.

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/channel.hpp"
#include "common/co_spawn.hpp"
#include "common/select.hpp"

namespace test_support {

using namespace std::chrono_literals;

// How long run() waits for a task before it gives up; generous for sanitizer builds on a busy machine.
inline constexpr std::chrono::seconds RUN_LIMIT{120};
// How long run_until() and next() wait for an event unless told otherwise. A loaded host runs the
// blocking pool and the simulated machine's threads seconds late; a test that means to see nothing
// happen names its own, short limit.
inline constexpr std::chrono::seconds WAIT_LIMIT{30};

class Runner {
public:
  Runner() = default;
  Runner(const Runner &) = delete;
  Runner &operator=(const Runner &) = delete;
  ~Runner();

  // Runs handlers until `task` ends; tasks spawned meanwhile go on in later runs.
  template <typename T> T run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit = RUN_LIMIT);

  // Starts `task` in the background; an exception it ends with fails the test.
  void spawn(std::string name, boost::asio::awaitable<void> task);
  // The same for a coroutine lambda, which is kept alive while its task runs (its captures with it).
  template <typename Make>
  requires std::is_invocable_r_v<boost::asio::awaitable<void>, Make>
  void spawn(std::string name, Make make) { common::co_spawn(io_, std::move(make), failure_reporter(std::move(name))); }

  // Runs everything for `time` of real time.
  void run_for(std::chrono::steady_clock::duration time);

  // Runs the handlers that are ready now; returns how many ran.
  std::size_t poll();

  // Runs handlers until `done()` holds or `limit` of real time has passed; returns `done()`.
  bool run_until(const std::function<bool()> &done, std::chrono::steady_clock::duration limit = WAIT_LIMIT);

  // The next message on `rx` (none when it is closed), waiting at most `limit` of real time.
  template <typename T>
  std::optional<T> next(common::Receiver<T> &rx, std::chrono::steady_clock::duration limit = WAIT_LIMIT) {
    std::optional<T> got;
    run_until(
        [&rx, &got] {
          auto taken = rx.try_recv();
          if (taken) {
            got = std::move(*taken);
            return true;
          }
          return taken.error() == common::TryRecvError::Disconnected;
        },
        limit);
    return got;
  }

  boost::asio::io_context &io() { return io_; }
  boost::asio::thread_pool::executor_type blocking() { return pool_.get_executor(); }

private:
  static std::function<void(std::exception_ptr)> failure_reporter(std::string name);

  // Runs until `ended` or the limit; throws when the task cannot end.
  void drive(const bool &ended, std::chrono::steady_clock::duration limit);

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{2};
};

template <typename T> T Runner::run(boost::asio::awaitable<T> task, std::chrono::steady_clock::duration limit) {
  // Kept here rather than handed to the completion, which would need a default value.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr thrown;
  bool ended = false;
  auto body = [&]() -> boost::asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result = true;
    } else {
      result.emplace(co_await std::move(task));
    }
  };
  common::co_spawn(io_, body, [&](std::exception_ptr e) {
    thrown = e;
    ended = true;
  });
  drive(ended, limit);
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(*result);
  }
}

// Runs `task` on a runner of its own: for tests that need nothing else.
template <typename T> T run(boost::asio::awaitable<T> task) {
  Runner runner;
  return runner.run(std::move(task));
}

} // namespace test_support
