/*
 * Stops a run in a fixed order: a Shutdown message goes to every hashboard, and for a miner also
 * to the stratum link, before end_run joins the board tasks, disables the PSU, tears down the M4
 * buffers, clears the LEDs and last takes the fan lock once. The board task list and the buffer
 * slot are emptied as they are taken, so a second shutdown finds nothing left in them.
 */
#include "kestrom/controller/shutdown.hpp"

#include <optional>
#include <vector>

#include "common/log.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/stratum_link.hpp"
#include "ledctl/led_ctl.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;

constexpr std::string_view LOG_TARGET = "kestrom::controller";

asio::awaitable<void> join_all(std::vector<JoinHandle> tasks) {
  auto log = common::logger(LOG_TARGET);
  for (auto &task : tasks) {
    // Each task gets its own scaled limit, so the whole wait can reach the task count times that
    // limit; a task that misses it is logged and skipped.
    const auto end = co_await task.join(platform::scaled(TASK_END_LIMIT));
    if (!end) {
      log->error("task {} did not end in time", task.id());
      continue;
    }
    switch (*end) {
    case TaskEnd::Ok: log->info("Thread exited ok"); break;
    case TaskEnd::Panicked: log->error("task {} panicked", task.id()); break;
    case TaskEnd::Cancelled: log->error("task {} was cancelled", task.id()); break;
    }
  }
}

asio::awaitable<void> stop_bridge(Controller &ctrl) {
  std::optional<m4_buffers::M4Buffers> bridge;
  {
    auto held = co_await ctrl.m4_buffs->write();
    // Swapping leaves the shared slot empty and lets deinit run after the lock is dropped.
    bridge.swap(*held);
  }
  if (!bridge) {
    co_return;
  }
  if (auto stopped = co_await bridge->deinit_buffers(); !stopped) {
    common::logger(LOG_TARGET)->error("m4_buffs.deinit_buffers() -> {}", stopped.error());
  }
}

asio::awaitable<void> stop_boards(std::shared_ptr<Controller> ctrl) {
  hashboard::HashboardCmd stop{hashboard::HashboardCmd::Shutdown{}};
  co_await send_msg_to_all_hashboards(std::move(ctrl), std::move(stop));
}

// Everything after the stop messages.
asio::awaitable<void> end_run(std::shared_ptr<Controller> ctrl) {
  auto threads = co_await ctrl->hb_threads->write();
  // The list is emptied under its lock, and that lock stays held until end_run returns.
  std::vector<JoinHandle> tasks = std::exchange(*threads, {});
  co_await join_all(std::move(tasks));
  co_await psu_disable(ctrl);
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
