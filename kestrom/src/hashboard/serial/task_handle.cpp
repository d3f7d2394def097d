/*
 * Runs a coroutine detached and lets a caller wait for it with a time limit. spawn pairs the task
 * with a one-slot channel whose sending end lives only as long as the wrapping coroutine's frame;
 * join races a receive on the other end against a timer.
 */
#include "kestrom/hashboard/serial/task_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/log.hpp"
#include "common/select.hpp"

namespace kestrom::hashboard::serial {
namespace {

namespace asio = boost::asio;

template <typename Ended>
asio::awaitable<void> run_to_end(asio::awaitable<void> task, [[maybe_unused]] common::Sender<Ended> alive,
                                 std::string log_target) {
  try {
    co_await std::move(task);
  } catch (const std::exception &e) {
    common::logger(log_target)->error("task failed: {}", e.what());
  }
}

} // namespace

TaskHandle TaskHandle::spawn(const asio::any_io_executor &executor, asio::awaitable<void> task,
                             std::string log_target) {
  auto [alive, ended] = common::channel<Ended>(1);
  asio::co_spawn(executor, run_to_end(std::move(task), std::move(alive), std::move(log_target)), asio::detached);
  return TaskHandle(std::move(ended));
}

asio::awaitable<bool> TaskHandle::join(std::chrono::milliseconds limit) {
  const auto got = co_await common::select(common::recv(ended_), common::after(limit));
  // True when the receive finishes first, false when the limit passes.
  co_return got.index() == 0;
}

} // namespace kestrom::hashboard::serial
