#pragma once
// Runs tasks at the same time and gathers their results in the tasks' order, whatever order they
// end in. A task that throws leaves its place empty, and its exception is logged. The tasks may refer to the caller's
// objects: the caller resumes only once every task has ended.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/spawn.hpp"

namespace kestrom::controller {

template <typename T> using Finished = std::pair<std::size_t, T>;

template <typename T>
boost::asio::awaitable<void> run_one(boost::asio::awaitable<T> task, std::size_t place,
                                     common::Sender<Finished<T>> results) {
  T value = co_await std::move(task);
  (void)results.try_send(Finished<T>(place, std::move(value)));
}

template <typename T>
boost::asio::awaitable<std::vector<std::optional<T>>> concurrently(std::vector<boost::asio::awaitable<T>> tasks) {
  auto executor = co_await boost::asio::this_coro::executor;
  std::vector<std::optional<T>> gathered(tasks.size());
  auto channel = common::unbounded_channel<Finished<T>>();
  auto finished = std::move(channel.second);
  {
    // Each task holds a sender; this one goes at the end of the block.
    auto results = std::move(channel.first);
    for (std::size_t place = 0; place < tasks.size(); ++place) {
      common::spawn(executor, {"kestrom::controller", fmt::format("concurrent {}", place)},
                    run_one(std::move(tasks[place]), place, results));
    }
  }
  // Closed once every task has ended, those that threw included.
  for (;;) {
    auto got = co_await finished.recv();
    if (!got) {
      break;
    }
    gathered[got->first] = std::move(got->second);
  }
  co_return gathered;
}

} // namespace kestrom::controller
