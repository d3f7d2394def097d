#pragma once
// Runs tasks to their end on the calling thread, as the daemon's runtime would run them, with a
// blocking pool for device work beside it. For tests and small tools.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/blocking.hpp"

namespace sim {

class TaskRunner {
public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner &) = delete;
  TaskRunner &operator=(const TaskRunner &) = delete;
  ~TaskRunner() { pool_.join(); }

  [[nodiscard]] platform::BlockingExecutor blocking() { return pool_.get_executor(); }
  [[nodiscard]] boost::asio::io_context &context() { return context_; }

  // Runs `task` until it ends and gives back its result, or rethrows what it threw. Other tasks
  // spawned on the context run meanwhile.
  template <typename T> T run(boost::asio::awaitable<T> task) {
    auto work = boost::asio::make_work_guard(context_);
    std::exception_ptr thrown;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    // The result is kept here rather than handed to the completion, which would need a default T.
    auto body = [&]() -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        result = true;
      } else {
        result.emplace(co_await std::move(task));
      }
    };
    boost::asio::co_spawn(context_, body, [&](std::exception_ptr e) {
      thrown = e;
      work.reset();
    });
    context_.restart();
    context_.run();
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    if constexpr (!std::is_void_v<T>) {
      return std::move(*result);
    }
  }

private:
  boost::asio::io_context context_;
  boost::asio::thread_pool pool_{2};
};

} // namespace sim
