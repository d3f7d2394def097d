#pragma once
// A task spawned on its own, which can be waited for until it has ended. Dropping the handle
// detaches the task: it runs on to its end, neither waited for nor cancelled.

#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/spawn.hpp"

namespace kestrom::hashboard::serial {

class TaskHandle {
public:
  // Starts `task` on `executor` with common::spawn: an exception it throws ends it and is logged.
  static TaskHandle spawn(const boost::asio::any_io_executor &executor, common::TaskName name,
                          boost::asio::awaitable<void> task);

  // Completes once the task has ended, however it ended: true; or false once `limit` has passed
  // (the task runs on, detached).
  boost::asio::awaitable<bool> join(std::chrono::milliseconds limit);

private:
  struct Ended {};
  explicit TaskHandle(common::Receiver<Ended> ended) : ended_(std::move(ended)) {}

  // Nothing is ever sent: the task's sender goes when the task ends.
  common::Receiver<Ended> ended_;
};

} // namespace kestrom::hashboard::serial
