#pragma once
// boost::asio::co_spawn with one defect mended; every coroutine is started through this one.
//
// Boost 1.81 ends a spawned coroutine with an await that throws once the coroutine is cancelled,
// outside any handler, when the coroutine has not suspended since it began. A task cancelled
// while it runs without a wait (a request dropped, a run torn down) then throws out of the
// thread that runs it and terminates the process. The body here turns that check off once it
// has ended, so its end and its completion handler are delivered as usual. A cancellation that
// arrives before the body starts still throws there: on an executor with several threads the
// cancellation can arrive at that instant, which is why the blocking pool is never handed one.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/lock_order.hpp"

namespace common {

namespace detail {

template <typename T> boost::asio::awaitable<T> ended_whatever_cancelled(boost::asio::awaitable<T> body) {
  std::exception_ptr thrown;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
#ifdef KESTROM_LOCK_ORDER
  struct Forget {
    const void *task = nullptr;
    ~Forget() { lock_order::task_ended(task); }
  } forget;
#endif
  try {
#ifdef KESTROM_LOCK_ORDER
    forget.task = co_await lock_order::this_task();
#endif
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      value = true;
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  // Only the spawn's own end is left on this coroutine: nothing more to cancel.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  if constexpr (!std::is_void_v<T>) {
    co_return std::move(*value);
  }
}

} // namespace detail

// `where` is an executor or an execution context, as for boost::asio::co_spawn.
template <typename Where, typename T, typename Token>
decltype(auto) co_spawn(Where &&where, boost::asio::awaitable<T> body, Token &&token) {
  return boost::asio::co_spawn(std::forward<Where>(where), detail::ended_whatever_cancelled(std::move(body)),
                               std::forward<Token>(token));
}

// For a coroutine callable, kept alive (its captures with it) while its coroutine runs.
template <typename Where, typename Make, typename Token>
requires std::is_invocable_v<Make &>
decltype(auto) co_spawn(Where &&where, Make make, Token &&token) {
  return boost::asio::co_spawn(
      std::forward<Where>(where),
      [make = std::move(make)]() mutable { return detail::ended_whatever_cancelled(make()); },
      std::forward<Token>(token));
}

} // namespace common
