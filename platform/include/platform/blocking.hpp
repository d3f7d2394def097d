#pragma once
// Device work for tasks: a blocking transfer runs on the blocking thread pool, never on a runtime
// worker, and a hardware wait is a timer, so the task yields while the device works.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/co_spawn.hpp"

namespace platform {

// The executor of the pool for blocking file, device and process work.
using BlockingExecutor = boost::asio::thread_pool::executor_type;

// Runs `work` on the blocking pool; the calling task resumes on its own executor with the result.
//
// g++ 12 destroys twice a temporary made by aggregate initialisation (a lambda closure among them)
// whose members have destructors, when it is made inside a co_await expression: name such a
// callable first, `auto job = [frame] {...}; co_await run_blocking(pool, std::move(job));`, as this
// function does with its own.
template <typename F> boost::asio::awaitable<std::invoke_result_t<F &>> run_blocking(BlockingExecutor pool, F work) {
  using Result = std::invoke_result_t<F &>;
  if constexpr (std::is_void_v<Result>) {
    auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<void> {
      work();
      co_return;
    };
    co_await common::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
  } else {
    // The spawn hands its result over through a default value, which `Result` need not have.
    auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
      co_return work();
    };
    auto result = co_await common::co_spawn(pool, std::move(job), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// An asynchronous sleep on the calling task's executor, on the installed clock; pass hardware
// waits through `scaled`.
inline boost::asio::awaitable<void> sleep_for(std::chrono::milliseconds wait) {
  common::Timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

} // namespace platform
