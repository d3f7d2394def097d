/*
 * Runs coroutines as detached tasks and lets a caller learn later, within a time limit, how each
 * one ended. spawn hands the task to common::spawn with a completion callback, which classifies
 * whatever the task threw through task_end_of and pushes that TaskEnd into a one-slot channel. The
 * returned JoinHandle keeps the receiving end of that channel and a process-wide id, and join
 * waits on the channel.
 */
#include "kestrom/controller/join_handle.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "common/select.hpp"
#include "common/spawn.hpp"

namespace kestrom::controller {
namespace asio = boost::asio;

TaskEnd task_end_of(const std::exception_ptr &thrown) {
  if (!thrown) {
    return TaskEnd::Ok;
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const boost::system::system_error &e) {
    // An asio operation_aborted error counts as cancellation; any other system_error, like any
    // other exception type, counts as Panicked.
    return e.code() == asio::error::operation_aborted ? TaskEnd::Cancelled : TaskEnd::Panicked;
  } catch (...) {
    return TaskEnd::Panicked;
  }
}

std::string thrown_text(const std::exception_ptr &thrown) {
  if (!thrown) {
    return {};
  }
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception &e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

JoinHandle JoinHandle::spawn(const asio::any_io_executor &executor, common::TaskName name, asio::awaitable<void> task) {
  static std::atomic<std::uint64_t> next_id{1};
  // One slot is enough because the callback makes a single try_send, whose result is ignored.
  auto [tx, rx] = common::channel<TaskEnd>(1);
  common::spawn(
      executor, std::move(name), std::move(task),
      [tx = std::move(tx)](const std::exception_ptr &thrown) mutable { (void)tx.try_send(task_end_of(thrown)); });
  // The static counter gives ids 1, 2, 3, ... across all handles in the process, and fetch_add
  // keeps them distinct when tasks are spawned concurrently.
  return JoinHandle(next_id.fetch_add(1), std::move(rx));
}

asio::awaitable<std::optional<TaskEnd>> JoinHandle::join(std::chrono::milliseconds limit) {
  const auto got = co_await common::recv_within(end_, limit);
  // An empty result means the limit passed with nothing received, so the task may still be running
  // and the caller gets nullopt rather than an end.
  if (!got) {
    co_return std::nullopt;
  }
  // No word from the task at all: the runtime destroyed it unfinished.
  const auto &end = *got;
  co_return end ? *end : TaskEnd::Cancelled;
}

} // namespace kestrom::controller
