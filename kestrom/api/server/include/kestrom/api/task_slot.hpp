#pragma once
// Work that the API starts and that outlives its request: the task is remembered in a TaskSlot,
// another start in the same slot is refused while it runs, and its outcome is collected once it
// has ended.
//
// A slot is Free (no `done`), Running (`done` open and empty) or Ended (`done` holds the task's
// true, or is closed because the task ended early). `wait_last_cmd` collects an Ended task into
// `result` and frees the slot; the command text stays until the next start replaces it.
//
// Every failure of a route or a command is an ApiError: errors of other kinds travel as
// ApiError UnknownError holding their display text, which is both what a failed reply shows
// and what "Last Command Result" writes for them.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/rwlock.hpp"
#include "miner_utils/api/api_error.hpp"

namespace kestrom::api {

using miner_utils::api::ApiError;

// Success or the failure of a route or a command task.
using Outcome = std::expected<void, ApiError>;

// The failure of another kind, as the API shows it.
template <typename E> [[nodiscard]] ApiError other_error(const E &e) {
  return ApiError(ApiError::Kind::UnknownError, fmt::format("{}", e));
}

// A settings store's outcome as a route's.
[[nodiscard]] inline Outcome stored(const common::Result<void> &result) {
  if (!result) {
    return std::unexpected(other_error(result.error()));
  }
  return {};
}

// An error of the system, in the form clients parse: "No such file or directory (os error 2)".
[[nodiscard]] inline ApiError os_error(const std::error_code &ec) { return other_error(common::os_error_text(ec)); }

// The outcome of a route's work on the request pool; a job the pool refused or dropped is the
// system's error ("Resource temporarily unavailable (os error 11)" when it was full).
template <typename T>
[[nodiscard]] std::expected<T, ApiError> pool_outcome(std::expected<std::expected<T, ApiError>, std::error_code> ran) {
  if (!ran) {
    return std::unexpected(os_error(ran.error()));
  }
  return std::move(*ran);
}

// A spawned command task whose outcome can be joined.
class CommandTask {
public:
  static CommandTask spawn(const boost::asio::any_io_executor &executor, boost::asio::awaitable<Outcome> task);

  // The task's outcome once it has ended, or the text of the join error when it threw or was
  // dropped by its runtime.
  boost::asio::awaitable<std::expected<Outcome, std::string>> join();

private:
  explicit CommandTask(common::Receiver<std::expected<Outcome, std::string>> end) : end_(std::move(end)) {}
  common::Receiver<std::expected<Outcome, std::string>> end_;
};

struct TaskSlot {
  explicit TaskSlot(std::string slot_name) : name(std::move(slot_name)) {}

  std::string name;
  std::optional<CommandTask> task;
  std::optional<std::string> command;
  std::optional<Outcome> result;
  std::optional<common::Receiver<bool>> done;
};

// The caller holds the slot's write lock. Success when the slot is free or its task has ended
// (then collected into `result`); LastCmdStillPending while the task runs.
boost::asio::awaitable<Outcome> wait_last_cmd(TaskSlot &slot);

// Whether the slot's task still runs; one that has ended is collected first.
boost::asio::awaitable<bool> slot_running(common::AsyncRwLock<TaskSlot> &slot);

// The last part of a start, once the slot is free and the command's own preparation succeeded:
// a new completion channel, `make_task(done_tx)` spawned, and the slot naming `command` (none for
// the daemon's own tasks). The task sends true on `done_tx` as its last action; dropping it unsent
// also ends it.
template <typename MakeTask>
void start_in_slot(TaskSlot &slot, const boost::asio::any_io_executor &executor,
                   std::optional<std::string_view> command, MakeTask make_task) {
  auto [done_tx, done_rx] = common::channel<bool>(1);
  slot.done.emplace(std::move(done_rx));
  slot.task.emplace(CommandTask::spawn(executor, make_task(std::move(done_tx))));
  slot.command = command ? std::optional<std::string>(*command) : std::nullopt;
  slot.result.reset();
}

// A command's preparation when it has none.
inline boost::asio::awaitable<Outcome> nothing_to_prepare() { co_return Outcome{}; }

// A command started in `slot`: its write lock taken and held to the end, the last command
// collected (LastCmdStillPending while it runs), then `prepare` awaited (the checks and stored
// settings of the command; a failure is the reply and starts nothing), then the task of
// `make_task` started as `command`. `prepare` is an awaitable not yet awaited: it runs only
// once the slot is free.
template <typename MakeTask>
boost::asio::awaitable<Outcome>
start_command(common::AsyncRwLock<TaskSlot> &slot, boost::asio::any_io_executor executor,
              std::optional<std::string_view> command, boost::asio::awaitable<Outcome> prepare, MakeTask make_task) {
  auto held = co_await slot.write();
  const auto waited = co_await wait_last_cmd(*held);
  if (!waited) {
    co_return waited;
  }
  const auto prepared = co_await std::move(prepare);
  if (!prepared) {
    co_return prepared;
  }
  start_in_slot(*held, executor, command, std::move(make_task));
  co_return Outcome{};
}

template <typename MakeTask>
boost::asio::awaitable<Outcome> start_command(common::AsyncRwLock<TaskSlot> &slot,
                                              boost::asio::any_io_executor executor,
                                              std::optional<std::string_view> command, MakeTask make_task) {
  co_return co_await start_command(slot, std::move(executor), command, nothing_to_prepare(), std::move(make_task));
}

} // namespace kestrom::api
