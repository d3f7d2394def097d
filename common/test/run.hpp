#pragma once
// Test helper: runs a coroutine on an io_context until the context runs out of work, then hands
// back the coroutine's result (or rethrows its exception).

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace common::testing {

template <typename T> T run(boost::asio::io_context &ioc, boost::asio::awaitable<T> task) {
  auto done = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return done.get();
}

} // namespace common::testing
