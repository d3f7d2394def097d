#pragma once
// The control loop owns the daemon's life. It starts the autotune task when the configuration
// asks for it, starts the miner every second while `autostart` is set and nothing runs, keeps
// the run and test statuses ("Last Error"), starts the fan monitor and the hashrate history every
// 10 s, and ends on ctrl-c or a run without new work, stopping the miner first. Its error (the
// last run's or test's error) makes the daemon exit with status 1. With `--valtest` it runs one
// chip test instead. Log target miner_utils::api.

#include <array>
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/api/command_tasks.hpp"

namespace kestrom::api {

enum class LoopTimer { Tick, Fan, History };

struct LoopPeriods {
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds fan{10000};
  std::chrono::milliseconds history{10000};
};

// The loop's three one-shot timers, each re-armed to now + its period when its turn comes, so
// missed periods are not caught up. Tests move a manual clock to a timer's expiry and see it
// re-armed once the loop has taken it.
class LoopTimers {
public:
  LoopTimers(const boost::asio::any_io_executor &executor, LoopPeriods periods);

  [[nodiscard]] common::Timer &timer(LoopTimer which) { return timers_[index(which)]; }
  void rearm(LoopTimer which);

private:
  static std::size_t index(LoopTimer which) { return static_cast<std::size_t>(which); }

  LoopPeriods periods_;
  std::array<common::Timer, 3> timers_;
};

boost::asio::awaitable<common::Result<void>> api_control_loop(ApiContext &ctx);
boost::asio::awaitable<common::Result<void>> api_control_loop(ApiContext &ctx, LoopTimers &timers);

// The automatic miner start: a failed start with a MinerError is logged, kept as the last error,
// and followed by a stop (which clears `autostart`); then true on `done`.
boost::asio::awaitable<Outcome> start_miner_task(Done done,
                                                 Shared<std::optional<miner_utils::api::MinerError>> last_error,
                                                 Shared<minerctl::MinerCtl> miner_ctl);

// Starts the autotune task through `slot`, the autotune slot, whose write lock the caller holds.
void spawn_autotune_task(ApiContext &ctx, TaskSlot &slot);

// Runs the autotune manager on the context's autotune channel until it is told to stop, gives
// the channel back, then sends true on `done`.
boost::asio::awaitable<Outcome> enable_autotune_task(ApiContext ctx, Done done);

} // namespace kestrom::api
