#pragma once
// Device work for tasks: a blocking transfer runs on the blocking thread pool, never on a runtime
// worker, and a hardware wait is a timer, so the task yields while the device works.

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/co_spawn.hpp"

namespace platform {

// The executor of the pool for blocking file, device and process work.
using BlockingExecutor = boost::asio::thread_pool::executor_type;

namespace detail {
// Awaits a spawn without handing it the awaiting task's cancellation.
inline auto not_cancelled() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}
} // namespace detail

// Runs `work` on the blocking pool; the calling task resumes on its own executor with the result.
// Work once handed over always runs to its end: a cancellation of the calling task is not passed
// to the pool (it could not stop the work, and Boost 1.81 delivers it on another pool thread at
// the instant the work starts, where it throws out of the pool and ends the process). The task's
// next wait ends it as cancelled.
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
    co_await common::co_spawn(pool, std::move(job), detail::not_cancelled());
  } else {
    // The spawn hands its result over through a default value, which `Result` need not have.
    auto job = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
      co_return work();
    };
    auto result = co_await common::co_spawn(pool, std::move(job), detail::not_cancelled());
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
