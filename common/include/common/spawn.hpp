#pragma once
// Starting a task: the one way every library starts a coroutine of its own.
//
//   common::spawn(executor, {"stratum", "probe"}, probe(...));
//
// A task that ends by an exception leaves a trace: "task <name> failed: <what>" at error on its
// log target (a cancellation is no failure and is not logged). `on_end`, when given, then hears how the task ended,
// and `slot`, when given, lets the caller cancel it.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "common/co_spawn.hpp"
#include "common/lock_order.hpp"

namespace common {

// Who a task is: the log target it writes to, and its own name in that log.
struct TaskName {
  std::string log_target;
  std::string name;
};

namespace detail {

void log_task_end(const TaskName &task, const std::exception_ptr &thrown);

} // namespace detail

// Does nothing when the task ends: its end is already logged.
struct Unwatched {
  void operator()(const std::exception_ptr &) const {}
};

template <typename OnEnd = Unwatched>
void spawn(const boost::asio::any_io_executor &executor, TaskName task, boost::asio::awaitable<void> body,
           OnEnd on_end = {}, boost::asio::cancellation_slot slot = {}) {
#ifdef KESTROM_LOCK_ORDER
  body = lock_order::named(task.log_target + " " + task.name, std::move(body));
#endif
  common::co_spawn(executor, std::move(body),
                   boost::asio::bind_cancellation_slot(
                       slot, [task = std::move(task), on_end = std::move(on_end)](std::exception_ptr thrown) mutable {
                         detail::log_task_end(task, thrown);
                         on_end(thrown);
                       }));
}

} // namespace common
