/*
 * Runs command coroutines as tasks whose end is caught in a one-place channel, and lets a slot
 * collect its last command's outcome. spawn starts the coroutine, and its completion handler turns
 * an exception into its text. wait_last_cmd polls the slot's done receiver without waiting, then
 * joins the stored task and keeps its outcome in result.
 */
#include "kestrom/api/task_slot.hpp"

#include <exception>

#include "common/co_spawn.hpp"
#include "common/run_to_end.hpp"
#include "log.hpp"

namespace kestrom::api {
namespace {

std::string exception_text(const std::exception_ptr &e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception &ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

} // namespace

CommandTask CommandTask::spawn(const boost::asio::any_io_executor &executor, boost::asio::awaitable<Outcome> task) {
  // One place suffices: the handler sends exactly once.
  auto [tx, rx] = common::channel<std::expected<Outcome, std::string>>(1);
  common::co_spawn(executor, std::move(task), [tx = std::move(tx)](std::exception_ptr e, Outcome outcome) mutable {
    if (e) {
      (void)tx.try_send(std::unexpected(exception_text(e)));
    } else {
      (void)tx.try_send(std::move(outcome));
    }
  });
  return CommandTask(std::move(rx));
}

boost::asio::awaitable<std::expected<Outcome, std::string>> CommandTask::join() {
  auto end = co_await end_.recv();
  if (!end) {
    co_return std::unexpected(std::string("task dropped before it ended"));
  }
  co_return std::move(*end);
}

boost::asio::awaitable<Outcome> wait_last_cmd(TaskSlot &slot) {
  if (!slot.done) {
    co_return Outcome{};
  }
  auto got = slot.done->try_recv();
  // Empty means the command has not signalled yet: the slot is left as it is, and this error is
  // what makes slot_running report busy. Any other receive error counts as done.
  if (!got && got.error() == common::TryRecvError::Empty) {
    co_return std::unexpected(ApiError(ApiError::Kind::LastCmdStillPending));
  }
  slot.done.reset();
  if (!slot.task) {
    co_return Outcome{};
  }
  auto task = std::move(*slot.task);
  slot.task.reset();
  // The task has been taken out of the slot: its outcome must reach `result` now or never.
  auto joined = co_await common::run_to_end(task.join());
  if (joined) {
    slot.result = std::move(*joined);
  } else {
    log->error("{} thread join failed with error: {}", slot.name, joined.error());
  }
  co_return Outcome{};
}

boost::asio::awaitable<bool> slot_running(common::AsyncRwLock<TaskSlot> &slot) {
  auto held = co_await slot.write();
  const auto waited = co_await wait_last_cmd(*held);
  co_return !waited.has_value();
}

} // namespace kestrom::api
