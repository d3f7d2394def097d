/*
 * Spawns a task together with a one-slot channel whose sending end lives in the task's frame. When
 * the frame is destroyed, the receiving end kept in TaskHandle sees the channel close. join waits
 * for that, up to a time limit.
 */
#include "kestrom/hashboard/serial/task_handle.hpp"

#include "common/select.hpp"

namespace kestrom::hashboard::serial {
namespace {

namespace asio = boost::asio;

// Holds `alive` until the task has ended, however it ended.
template <typename Ended>
asio::awaitable<void> run_to_end(asio::awaitable<void> task, [[maybe_unused]] common::Sender<Ended> alive) {
  // `alive` is never used: it only lives as a parameter, so its destruction marks the end of this
  // coroutine's frame.
  co_await std::move(task);
}

} // namespace

TaskHandle TaskHandle::spawn(const asio::any_io_executor &executor, common::TaskName name, asio::awaitable<void> task) {
  auto [alive, ended] = common::channel<Ended>(1);
  common::spawn(executor, std::move(name), run_to_end(std::move(task), std::move(alive)));
  return TaskHandle(std::move(ended));
}

asio::awaitable<bool> TaskHandle::join(std::chrono::milliseconds limit) {
  // Reports whether recv_within produced a value on the ended channel before `limit` passed.
  const auto got = co_await common::recv_within(ended_, limit);
  co_return got.has_value();
}

} // namespace kestrom::hashboard::serial
