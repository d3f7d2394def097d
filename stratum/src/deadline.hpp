#pragma once
// Bounding a wait: the operation runs as a task of its own, and the caller gives up on it once
// the limit passes. The task is then cancelled; it may still be finishing after the caller has
// gone on, so it must own everything it touches.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "common/spawn.hpp"

namespace stratum::detail {

enum class Bounded { Done, TimedOut };

template <typename T> boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> op, common::Sender<T> result) {
  (void)result.try_send(co_await std::move(op));
}

// The operation's result, or none when `limit` passed first (or the operation threw).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op,
                                                       std::chrono::steady_clock::duration limit) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = common::channel<T>(1);
  // Owned by the task's completion handler: it lives as long as the task can still use it.
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto slot = signal->slot();
  common::spawn(
      ex, {"stratum", "bounded operation"}, deliver(std::move(op), std::move(tx)),
      [signal](const std::exception_ptr &) {}, slot);
  auto got = co_await common::select(common::on<Bounded::Done>(common::recv(rx)),
                                     common::on<Bounded::TimedOut>(common::after(limit)));
  if (got.template is<Bounded::Done>()) {
    auto &value = got.template get<Bounded::Done>();
    co_return value ? std::optional<T>(std::move(*value)) : std::nullopt;
  }
  signal->emit(boost::asio::cancellation_type::all);
  co_return std::nullopt;
}

} // namespace stratum::detail
