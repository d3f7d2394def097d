#pragma once
// Work that a cancellation must not leave half done: a setting changed and not yet stored, a
// command half started, an outcome taken and not yet kept.
//
//   co_return co_await common::run_to_end(run_route(...));
//
// The body runs as a task of its own on the awaiting task's executor, without that task's
// cancellation; a cancellation of the awaiting task ends it at its first wait after the body.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/co_spawn.hpp"

namespace common {

template <typename T> boost::asio::awaitable<T> run_to_end(boost::asio::awaitable<T> body) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto unbound = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await co_spawn(executor, std::move(body), std::move(unbound));
  } else {
    co_return co_await co_spawn(executor, std::move(body), std::move(unbound));
  }
}

} // namespace common
