#pragma once
// A task of a run that the run's shutdown waits for: spawned on its own, numbered, and joined with
// a time limit, so that one task that never ends cannot keep the boards powered.
//
// How a task ended: Ok when its body returned; Panicked when it threw; Cancelled when it was
// cancelled (it ended with operation_aborted) or its runtime dropped it. Dropping the handle
// detaches the task.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/spawn.hpp"

namespace kestrom::controller {

enum class TaskEnd { Ok, Panicked, Cancelled };

// How a task that ended with `thrown` (null: it returned) ended.
[[nodiscard]] TaskEnd task_end_of(const std::exception_ptr &thrown);

// What a task that ended with `thrown` threw, for a log line; empty when it returned.
[[nodiscard]] std::string thrown_text(const std::exception_ptr &thrown);

class JoinHandle {
public:
  // Starts `task` with common::spawn, which logs an exception it ends with.
  static JoinHandle spawn(const boost::asio::any_io_executor &executor, common::TaskName name,
                          boost::asio::awaitable<void> task);

  // Unique in the process, from 1 on.
  [[nodiscard]] std::uint64_t id() const { return id_; }

  // How the task ended; none when `limit` passed first (the task runs on, and may be joined again).
  // Once it has told, never again.
  boost::asio::awaitable<std::optional<TaskEnd>> join(std::chrono::milliseconds limit);

private:
  JoinHandle(std::uint64_t id, common::Receiver<TaskEnd> end) : id_(id), end_(std::move(end)) {}

  std::uint64_t id_;
  common::Receiver<TaskEnd> end_;
};

} // namespace kestrom::controller
