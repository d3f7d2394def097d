/*
 * Runs the daemon's main loop. It waits on the shutdown channel, the run and test status channels,
 * a channel of finished history tasks, and three periodic timers, then dispatches each wake-up.
 * Run and test statuses are stored in shared state; a run ending with ShutdownTempReached stops
 * the miner, and one ending with NoNewWorkError ends the loop. Ticks may start the miner in the
 * command slot, the fan timer starts the fan monitor in its own slot, and the history timer spawns
 * the hashrate history task. With cli.valtest a single chip test replaces the loop. On leaving,
 * the miner is stopped and the result comes from loop_result.
 */
#include "kestrom/api/control_loop.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/select.hpp"
#include "common/spawn.hpp"
#include "kestrom/api/monitors.hpp"
#include "kestrom/autotune/autotune.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "log.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using minerctl::MinerCtl;
using mu::api::MinerError;

// The chip test the test-only mode runs.
constexpr mu::data::FanSelect VALTEST_SELECTION = 3;

// Returned when a status receiver held in the context is absent or reports closed, which ends the
// loop with an error.
common::Error closed_channel() { return common::Error("receiving on a closed channel"); }

// Formats a run outcome as Ok(()) or Err(...) for the log lines.
std::string outcome_debug(const minerctl::RunOutcome &outcome) {
  return outcome ? std::string("Ok(())") : fmt::format("Err({})", mu::api::debug(outcome.error()));
}

std::string test_debug(const TestStatus &status) {
  if (const auto *results = std::get_if<minerctl::TestResults>(&status)) {
    std::string list;
    for (const auto &result : *results) {
      list += (list.empty() ? "" : ", ") + mu::api::debug(result);
    }
    return fmt::format("Ok([{}])", list);
  }
  return fmt::format("Err({})", mu::api::debug(std::get<MinerError>(status)));
}

// Takes the MinerCtl write lock and waits for it, unlike the tick, which only tries it.
asio::awaitable<void> stop_miner(const Shared<MinerCtl> &miner_ctl) {
  auto ctl = co_await miner_ctl->write();
  co_await ctl->stop_miner();
}

// The daemon's result: the error of the last run, else the failure of the last test.
asio::awaitable<common::Result<void>> loop_result(ApiContext &ctx) {
  {
    // The run is checked first, so a run error wins over a failed test. A context with no run
    // outcome yet falls through to the test status.
    auto run = co_await ctx.run_status->read();
    if (run->outcome && !*run->outcome) {
      co_return std::unexpected(common::to_error(run->outcome->error()));
    }
  }
  auto test = co_await ctx.test_status->read();
  if (const auto *error = std::get_if<MinerError>(&*test)) {
    co_return std::unexpected(common::to_error(*error));
  }
  co_return common::Result<void>{};
}

// The automatic start, once a second: nothing while a command runs or the supervisor is busy.
// The command slot is only tried: a client's request may hold it for as long as its body takes,
// and the loop must stay free to obey a shutdown; the next tick tries again.
asio::awaitable<void> tick(ApiContext &ctx) {
  auto held = ctx.cmd_slot->try_write();
  if (!held) {
    co_return;
  }
  auto &slot = *held;
  // Only LastCmdStillPending leaves the slot alone; any other error from the wait still lets this
  // tick reuse the slot.
  const auto waited = co_await wait_last_cmd(*slot);
  if (!waited && waited.error().kind == ApiError::Kind::LastCmdStillPending) {
    co_return;
  }
  // The receiver is stored in the slot before the decision is made, so the slot's done channel is
  // replaced on every tick that gets this far.
  auto [done_tx, done_rx] = common::channel<bool>(1);
  slot->done.emplace(std::move(done_rx));
  bool start = false;
  // MinerCtl is only tried as well. When it is locked, start stays false and this tick does
  // nothing.
  if (auto ctl = ctx.miner_ctl->try_write()) {
    const bool running = co_await (*ctl)->is_miner_running();
    const bool autostart = *co_await ctx.autostart->read();
    start = !running && autostart;
  }
  if (start) {
    // On a start, the slot records the task, the command name "start", and a cleared result, so
    // the next wait_last_cmd sees a fresh command.
    slot->task.emplace(
        CommandTask::spawn(ctx.executor, start_miner_task(std::move(done_tx), ctx.last_error, ctx.miner_ctl)));
    slot->command = "start";
    slot->result.reset();
  }
  // Otherwise the sender goes here, and the slot reads as ended at the next tick.
}

asio::awaitable<void> start_fan_monitor(ApiContext &ctx) {
  auto monitor = [&ctx](Done done) { return fan_rpm_monitor(ctx.data, std::move(done)); };
  // No command name is given. A refusal, meaning a previous monitor still holds the fan slot, is
  // only logged, and the next fan tick tries again.
  const auto started = co_await start_command(*ctx.fan_slot, ctx.executor, std::nullopt, std::move(monitor));
  if (!started) {
    log->warn("Fan thread still running, could not update fan speed");
  }
}

// Reports the history task's outcome to the loop; one that ends abnormally is only logged.
asio::awaitable<void> history_then_report(std::shared_ptr<miner_utils::data::MinerData> data,
                                          common::Sender<Outcome> finished) {
  auto outcome = co_await hashrate_history_task(std::move(data));
  (void)finished.try_send(std::move(outcome));
}

void start_history(ApiContext &ctx, common::Sender<Outcome> finished) {
  // Spawned detached under the given label. Its outcome comes back only through finished_tx, read
  // as Wake::Finished.
  common::spawn(ctx.executor, {"miner_utils::api", "hashrate history"},
                history_then_report(ctx.data, std::move(finished)));
}

// What wakes the control loop.
enum class Wake { Shutdown, Run, Test, Finished, Tick, Fan, History };

// Tells the loop whether a run status should end it.
enum class RunEnd { GoOn, EndLoop };

// The status is always stored. Only a failed outcome updates last_error and may stop the miner or
// end the loop; a missing outcome is stored without a log line.
asio::awaitable<RunEnd> run_status_arrived(ApiContext &ctx, RunStatus status) {
  if (status.outcome) {
    log->warn("mining exited with result: {}", outcome_debug(*status.outcome));
  }
  std::optional<MinerError> error;
  if (status.outcome && !*status.outcome) {
    error = status.outcome->error();
  }
  {
    auto stored = co_await ctx.run_status->write();
    *stored = std::move(status);
  }
  if (!error) {
    co_return RunEnd::GoOn;
  }
  {
    auto last = co_await ctx.last_error->write();
    *last = *error;
  }
  if (error->kind == MinerError::Kind::ShutdownTempReached) {
    // The stop clears `autostart`: a hot board stays off until a user starts it again.
    co_await stop_miner(ctx.miner_ctl);
  } else if (error->kind == MinerError::Kind::NoNewWorkError) {
    // The loop then leaves through its common exit, which stops the miner and returns the run
    // error through loop_result.
    co_return RunEnd::EndLoop;
  }
  co_return RunEnd::GoOn;
}

asio::awaitable<void> test_status_arrived(ApiContext &ctx, TestStatus status) {
  // A TestNoResult is stored without a log line, so the test status can also be cleared.
  if (!std::holds_alternative<TestNoResult>(status)) {
    log->warn("tester exited with result: {}", test_debug(status));
  }
  auto stored = co_await ctx.test_status->write();
  *stored = std::move(status);
}

asio::awaitable<void> start_autotune_if_configured(ApiContext &ctx) {
  // The autotune slot stays locked while the config is read and the task is spawned, so no other
  // start can take the slot in between.
  auto slot = co_await ctx.autotune_slot->write();
  bool enabled = false;
  {
    auto global = co_await ctx.data->global_config.read();
    enabled = global->autotune;
  }
  if (enabled) {
    spawn_autotune_task(ctx, *slot);
  }
}

// One chip test instead of mining; the daemon ends after its result or ctrl-c.
asio::awaitable<common::Result<void>> valtest_mode(ApiContext &ctx) {
  {
    minerctl::StartResult started;
    {
      auto ctl = co_await ctx.miner_ctl->write();
      // Waits while the test runs, holding the lock; a start failure ends the mode with that
      // error.
      started = co_await ctl->start_tester(VALTEST_SELECTION);
    }
    if (!started) {
      co_return std::unexpected(common::to_error(started.error()));
    }
  }
  // The shutdown and test receivers are held for the whole mode, so no other reader can take their
  // messages.
  auto shutdown_guard = co_await ctx.shutdown_rx->write();
  auto test_guard = co_await ctx.test_status_rx->write();
  if (!*test_guard) {
    co_return std::unexpected(closed_channel());
  }
  // never_tx stays alive to the end of the function, so a receive on never_rx never completes and
  // a closed shutdown channel simply stops waking the loop.
  auto [never_tx, never_rx] = common::channel<std::monostate>(1);
  bool shutdown_open = shutdown_guard->has_value();
  for (bool done = false; !done;) {
    auto &shutdown = shutdown_open ? **shutdown_guard : never_rx;
    auto got = co_await common::select(common::on<Wake::Shutdown>(common::recv(shutdown)),
                                       common::on<Wake::Test>(common::recv(**test_guard)));
    if (got.is<Wake::Shutdown>()) {
      // A shutdown channel that closed without a message is replaced by never_rx from the next
      // pass on.
      if (!got.get<Wake::Shutdown>()) {
        shutdown_open = false;
        continue;
      }
      log->warn("Shutdown application");
      // shutting_down is set before the miner stops, so code that checks it sees the shutdown
      // while the stop runs.
      ctx.shutting_down->store(true);
      co_await stop_miner(ctx.miner_ctl);
      done = true;
      continue;
    }
    auto &status = got.get<Wake::Test>();
    if (!status) {
      co_return std::unexpected(closed_channel());
    }
    // An empty status is stored and the wait goes on; only a real result ends the test mode.
    if (std::holds_alternative<TestNoResult>(*status)) {
      auto stored = co_await ctx.test_status->write();
      *stored = std::move(*status);
      continue;
    }
    log->warn("tester exited with result: {}", test_debug(*status));
    // Kept, so that a failed test is the daemon's result.
    auto stored = co_await ctx.test_status->write();
    *stored = std::move(*status);
    done = true;
  }
  co_await stop_miner(ctx.miner_ctl);
  co_return co_await loop_result(ctx);
}

} // namespace

// Each timer starts armed with its own period, so the first tick, fan and history wake-ups come
// one period after construction.
LoopTimers::LoopTimers(const asio::any_io_executor &executor, LoopPeriods periods)
    : periods_(periods), timers_{common::Timer(executor, periods.tick), common::Timer(executor, periods.fan),
                                 common::Timer(executor, periods.history)} {}

// Any value other than Tick or Fan rearms with the history period.
void LoopTimers::rearm(LoopTimer which) {
  const auto period = which == LoopTimer::Tick  ? periods_.tick
                      : which == LoopTimer::Fan ? periods_.fan
                                                : periods_.history;
  timer(which).expires_after(period);
}

asio::awaitable<common::Result<void>> api_control_loop(ApiContext &ctx) {
  // Uses the default LoopPeriods; the overload taking a LoopTimers lets the caller supply its own
  // timers.
  LoopTimers timers(co_await asio::this_coro::executor, LoopPeriods{});
  co_return co_await api_control_loop(ctx, timers);
}

asio::awaitable<common::Result<void>> api_control_loop(ApiContext &ctx, LoopTimers &timers) {
  if (ctx.cli.valtest) {
    co_return co_await valtest_mode(ctx);
  }
  // The unbounded channel lets each history task report without ever waiting for the loop to read.
  auto [finished_tx, finished_rx] = common::unbounded_channel<Outcome>();
  // Autotune starts before the receivers are locked, while only the autotune slot is held.
  co_await start_autotune_if_configured(ctx);
  auto shutdown_guard = co_await ctx.shutdown_rx->write();
  auto run_guard = co_await ctx.run_status_rx->write();
  auto test_guard = co_await ctx.test_status_rx->write();
  // A missing run or test receiver ends the loop at once with the closed-channel error.
  if (!*run_guard || !*test_guard) {
    co_return std::unexpected(closed_channel());
  }
  // A shutdown channel closed without a message is not waited on again.
  auto [never_tx, never_rx] = common::channel<std::monostate>(1);
  bool shutdown_open = shutdown_guard->has_value();
  for (;;) {
    auto &shutdown = shutdown_open ? **shutdown_guard : never_rx;
    using common::on;
    // Served from a random start, so a busy source cannot starve the others.
    auto got = co_await common::select_fair(
        on<Wake::Shutdown>(common::recv(shutdown)), on<Wake::Run>(common::recv(**run_guard)),
        on<Wake::Test>(common::recv(**test_guard)), on<Wake::Finished>(common::recv(finished_rx)),
        on<Wake::Tick>(common::timer(timers.timer(LoopTimer::Tick))),
        on<Wake::Fan>(common::timer(timers.timer(LoopTimer::Fan))),
        on<Wake::History>(common::timer(timers.timer(LoopTimer::History))));
    bool end = false;
    switch (got.name()) {
    case Wake::Shutdown:
      if (!got.get<Wake::Shutdown>()) {
        shutdown_open = false;
        break;
      }
      log->warn("Shutdown application");
      ctx.shutting_down->store(true);
      end = true;
      break;
    case Wake::Run: {
      auto &status = got.get<Wake::Run>();
      if (!status) {
        co_return std::unexpected(closed_channel());
      }
      // Only NoNewWorkError ends the loop here; every other run status lets the loop go on.
      end = co_await run_status_arrived(ctx, std::move(*status)) == RunEnd::EndLoop;
      break;
    }
    case Wake::Test: {
      auto &status = got.get<Wake::Test>();
      if (!status) {
        co_return std::unexpected(closed_channel());
      }
      co_await test_status_arrived(ctx, std::move(*status));
      break;
    }
    case Wake::Finished: {
      const auto &outcome = got.get<Wake::Finished>();
      // Only failed outcomes are logged; successful history runs are dropped.
      if (outcome && !*outcome) {
        log->warn("thread returned error {}", outcome->error());
      }
      break;
    }
    case Wake::Tick:
      // Each timer is rearmed before its handler runs, so the next period counts from the wake-up,
      // not from the end of the handler.
      timers.rearm(LoopTimer::Tick);
      co_await tick(ctx);
      break;
    case Wake::Fan:
      timers.rearm(LoopTimer::Fan);
      co_await start_fan_monitor(ctx);
      break;
    case Wake::History:
      timers.rearm(LoopTimer::History);
      // finished_tx is passed to each spawned history task; finished_rx therefore never closes
      // while the loop runs.
      start_history(ctx, finished_tx);
      break;
    }
    if (end) {
      break;
    }
  }
  co_await stop_miner(ctx.miner_ctl);
  co_return co_await loop_result(ctx);
}

// The whole start runs under the MinerCtl lock. On a failure that carries a miner error, the error
// is stored in last_error and the miner is stopped; any other failure is ignored. Done is sent in
// every case, so the slot reads as ended even after a failed start.
asio::awaitable<Outcome> start_miner_task(Done done, Shared<std::optional<MinerError>> last_error,
                                          Shared<MinerCtl> miner_ctl) {
  {
    auto ctl = co_await miner_ctl->write();
    const auto started = co_await ctl->start_miner();
    if (!started) {
      if (const auto *error = started.error().miner_error()) {
        log->warn("miner start failed with error: {}", mu::api::debug(*error));
        {
          auto last = co_await last_error->write();
          *last = *error;
        }
        co_await ctl->stop_miner();
      }
    }
  }
  co_return co_await send_done(done);
}

void spawn_autotune_task(ApiContext &ctx, TaskSlot &slot) {
  // ctx is captured by reference, but enable_autotune_task takes ApiContext by value, so the task
  // works on its own copy.
  start_in_slot(slot, ctx.executor, std::nullopt,
                [&ctx](Done done) { return enable_autotune_task(ctx, std::move(done)); });
}

asio::awaitable<Outcome> enable_autotune_task(ApiContext ctx, Done done) {
  log->info("enabling autotune");
  std::optional<common::Receiver<autotune::AutotuneMsg>> control;
  {
    // The receiver is moved out and the holder reset, so while autotune runs, a second task finds
    // no receiver, skips autotune and just sends Done.
    auto held = co_await ctx.autotune_rx->write();
    control = std::move(*held);
    held->reset();
  }
  // Without a receiver, autotune is skipped and only Done is sent.
  if (control) {
    autotune::AutotuneContext autotune_ctx{ctx.autotune_config, std::move(*control), ctx.requests,
                                           ctx.autotune_options};
    co_await autotune::autotune_run(autotune_ctx);
    // The channel stays open for the next autotune task.
    auto held = co_await ctx.autotune_rx->write();
    *held = std::move(autotune_ctx.control);
  }
  co_return co_await send_done(done);
}

} // namespace kestrom::api
