#include "kestrom/controller/shutdown.hpp"

#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "kestrom/controller/task_set.hpp"
#include "ledctl/led_ctl.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;

void log_end(const JoinHandle &task, TaskEnd end) {
  switch (end) {
  case TaskEnd::Ok: log->info("Thread exited ok"); break;
  case TaskEnd::Panicked: log->error("task {} panicked", task.id()); break;
  case TaskEnd::Cancelled: log->error("task {} was cancelled", task.id()); break;
  }
}

// One task's join: how it ended (none: still running) and its handle, kept for a later join.
struct Joined {
  std::optional<TaskEnd> end;
  std::optional<JoinHandle> task;
};

asio::awaitable<Joined> join_one(JoinHandle task, std::chrono::milliseconds limit) {
  auto end = co_await task.join(limit);
  co_return Joined{end, std::move(task)};
}

// Awaits every task at once for at most `limit`, logging each that ended; the ones still running.
asio::awaitable<std::vector<JoinHandle>> join_within(std::vector<JoinHandle> tasks, std::chrono::milliseconds limit) {
  TaskSet<Joined> joins;
  const auto executor = co_await asio::this_coro::executor;
  for (auto &task : tasks) {
    joins.spawn(executor, join_one(std::move(task), limit));
  }
  std::vector<JoinHandle> left;
  while (!joins.empty()) {
    auto done = co_await joins.next();
    if (!done.value || !done.value->task) {
      continue; // the join itself cannot fail; nothing to keep
    }
    if (done.value->end) {
      log_end(*done.value->task, *done.value->end);
    } else {
      left.push_back(std::move(*done.value->task));
    }
  }
  co_return left;
}

asio::awaitable<void> stop_bridge(Controller &ctrl) {
  std::optional<m4_buffers::M4Buffers> bridge;
  {
    auto held = co_await ctrl.m4_buffs->write();
    bridge.swap(*held);
  }
  if (!bridge) {
    co_return;
  }
  if (auto stopped = co_await bridge->deinit_buffers(); !stopped) {
    log->error("m4_buffs.deinit_buffers() -> {}", stopped.error());
  }
}

asio::awaitable<void> stop_boards(std::shared_ptr<Controller> ctrl) {
  hashboard::HashboardCmd stop{hashboard::HashboardCmd::Shutdown{}};
  co_await send_msg_to_all_hashboards(std::move(ctrl), std::move(stop));
}

// Everything after the stop messages.
asio::awaitable<void> end_run(std::shared_ptr<Controller> ctrl) {
  auto threads = co_await ctrl->hb_threads->write();
  std::vector<JoinHandle> tasks = std::exchange(*threads, {});
  // The supply goes off after a short wait whatever the tasks do; a task still running then gets
  // the rest of its time before the bridge it may still use is stopped.
  auto left = co_await join_within(std::move(tasks), platform::scaled(SUPPLY_OFF_WAIT));
  co_await psu_disable(ctrl);
  left = co_await join_within(std::move(left), platform::scaled(TASK_END_LIMIT - SUPPLY_OFF_WAIT));
  for (const auto &task : left) {
    log->error("task {} did not end in time", task.id());
  }
  co_await stop_bridge(*ctrl);
  {
    auto leds = co_await ctrl->data->leds.write();
    if (*leds) {
      (*leds)->clear();
    }
  }
  // The fans keep the speed last set.
  { [[maybe_unused]] auto fans = co_await ctrl->data->fans.write(); }
}

} // namespace

asio::awaitable<void> shutdown_miner(std::shared_ptr<MinerController> ctrl) {
  co_await stop_boards(ctrl);
  stratum::StratumMsg stop{stratum::Shutdown{}};
  co_await send_msg_to_stratum(ctrl, std::move(stop));
  co_await end_run(std::move(ctrl));
}

asio::awaitable<void> shutdown_tester(std::shared_ptr<TesterController> ctrl) {
  co_await stop_boards(ctrl);
  co_await end_run(std::move(ctrl));
}

} // namespace kestrom::controller
