/*
 * Holds the bodies of the tasks started by command routes: reboot, soft restart, miner start or
 * stop, chip test, the four tuning changes and network restart. Each task holds the MinerCtl write
 * lock only around the calls that need it. On success it ends by sending true on its Done channel
 * through send_done. A failed start becomes an other_error through start_outcome and returns
 * before Done is sent. Reboot and network restart run their system commands on the request pool as
 * daemon work, after a pause passed through platform::scaled.
 */
#include "kestrom/api/command_tasks.hpp"

#include <chrono>

#include "common/os_error.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "log.hpp"
#include "miner_utils/data/network_config.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using minerctl::MinerCtl;
using namespace std::chrono_literals;

// Both pauses are passed through platform::scaled before the sleep, so the time actually waited is
// whatever that returns for these figures.
constexpr std::chrono::milliseconds REBOOT_PAUSE = 2s;
constexpr std::chrono::milliseconds NETWORK_PAUSE = 1s;

// Callers reach this only after a failed start; the failure's error is wrapped as an other_error
// outcome.
Outcome start_outcome(const minerctl::StartResult &started) {
  if (!started) {
    return std::unexpected(other_error(started.error()));
  }
  return {};
}

// Delays up to 2^64 s: waited for in steps the timer can hold.
asio::awaitable<void> sleep_seconds(std::uint64_t seconds) {
  constexpr std::uint64_t STEP = 1000000; // about 11 days
  // Example: 2,500,000 s is waited as 1,000,000, then 1,000,000, then 500,000; a delay of 0
  // returns without sleeping.
  while (seconds > 0) {
    const auto step = std::min(seconds, STEP);
    co_await platform::sleep_for(std::chrono::seconds(step));
    seconds -= step;
  }
}

// The start of a miner or test command: logs which activity runs, and answers whether a run of
// either kind is going on.
asio::awaitable<bool> log_and_check_running(const Shared<MinerCtl> &miner_ctl) {
  // The first guard ends with its block before the second write() is awaited, so the lock is never
  // requested while this coroutine still holds it; another holder may run between the log and the
  // running check.
  mu::api::MinerCtlError current{};
  {
    auto ctl = co_await miner_ctl->write();
    current = co_await ctl->current_process();
  }
  log->warn("current process running is: Err({})", current);
  auto ctl = co_await miner_ctl->write();
  co_return co_await ctl->is_miner_running();
}

enum class Tuning { All, Voltage, Clocks, ChipClocks };

// Chip statistics are cleared before the change and again after it, outside the MinerCtl lock, so
// statistics gathered while the change was applied are dropped.
asio::awaitable<Outcome> tuning_task(Tuning tuning, std::shared_ptr<mu::data::MinerData> data,
                                     Shared<MinerCtl> miner_ctl, Done done) {
  co_await data->clear_chip_stats();
  {
    auto ctl = co_await miner_ctl->write();
    switch (tuning) {
    // All and Clocks call the same method and differ only in the flag: false for All, true for
    // Clocks.
    case Tuning::All: co_await ctl->send_change_clks_and_voltages(false); break;
    case Tuning::Voltage: co_await ctl->send_change_voltage(); break;
    case Tuning::Clocks: co_await ctl->send_change_clks_and_voltages(true); break;
    case Tuning::ChipClocks: co_await ctl->send_change_chip_clks(); break;
    }
  }
  co_await data->clear_chip_stats();
  co_return co_await send_done(done);
}

} // namespace

// A failed send is turned into an other_error outcome, so the task reports that its completion
// could not be signalled.
asio::awaitable<Outcome> send_done(Done &done) {
  const auto sent = co_await done.send(true);
  if (!sent) {
    co_return std::unexpected(other_error(sent.error()));
  }
  co_return Outcome{};
}

// Three failures lead to RebootFailed: the pool could not run the job, the command could not be
// started, or it ran without success. Only the first two are logged.
asio::awaitable<Outcome> reboot_system(std::shared_ptr<platform::SystemCommands> commands,
                                       std::shared_ptr<platform::RequestPool> requests) {
  auto reboot = [commands] { return commands->run({platform::program::REBOOT, {}, {}}); };
  const auto pooled = co_await requests->run(std::move(reboot), {}, platform::Whose::Daemon);
  if (!pooled) {
    log->error("reboot could not be started: {}", common::os_error_text(pooled.error()));
    co_return std::unexpected(ApiError(ApiError::Kind::RebootFailed));
  }
  const auto &ran = *pooled;
  if (!ran) {
    log->error("reboot could not be started: {}", common::os_error_text(ran.error().code));
  }
  if (!ran || !ran->success()) {
    co_return std::unexpected(ApiError(ApiError::Kind::RebootFailed));
  }
  co_return Outcome{};
}

// ctx is taken by value, so the task works on its own copy of the context. The miner stop is only
// tried: if MinerCtl is locked, a warning is logged and the reboot goes ahead without stopping the
// miner.
asio::awaitable<Outcome> reboot_task(std::uint64_t delay_s, ApiContext ctx) {
  co_await sleep_seconds(delay_s);
  if (auto ctl = ctx.miner_ctl->try_write()) {
    co_await (*ctl)->stop_miner();
  } else {
    log->warn("couldn't get handle to miner_ctl: TryLockError(())");
  }
  {
    // The state reads Rebooting from here, before the pause and before the reboot command is
    // attempted.
    auto state = co_await ctx.miner_state->write();
    *state = mu::api::MinerState::Rebooting;
  }
  co_await platform::sleep_for(platform::scaled(REBOOT_PAUSE));
  co_return co_await reboot_system(ctx.commands, ctx.requests);
}

asio::awaitable<Outcome> soft_reboot(ApiContext &ctx) {
  // The lambda captures ctx by reference and is handed to start_command, which decides whether the
  // task may take the command slot.
  auto task = [&ctx](Done done) { return soft_reboot_task(ctx.miner_ctl, std::move(done)); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "soft reboot", std::move(task));
}

asio::awaitable<Outcome> soft_reboot_task(Shared<MinerCtl> miner_ctl, Done done) {
  minerctl::StartResult restarted;
  {
    auto ctl = co_await miner_ctl->write();
    restarted = co_await ctl->restart_miner();
  }
  if (!restarted) {
    co_return start_outcome(restarted);
  }
  co_return co_await send_done(done);
}

// op Autostart with the miner stopped starts it; any other op with the miner running stops it; a
// miner already in the wanted state is left alone. Example: Autostart while running does nothing
// to the miner but still sets autostart to true.
asio::awaitable<Outcome> miner_cmd_task(Shared<MinerCtl> miner_ctl, Shared<bool> autostart, Done done,
                                        mu::data::OpState op) {
  const bool running = co_await log_and_check_running(miner_ctl);
  const bool start = op == mu::data::OpState::Autostart;
  if (start && !running) {
    minerctl::StartResult started;
    {
      auto ctl = co_await miner_ctl->write();
      started = co_await ctl->start_miner();
    }
    // A failed start returns here, so the autostart flag is left unchanged and no Done is sent.
    if (!started) {
      co_return start_outcome(started);
    }
  } else if (!start && running) {
    auto ctl = co_await miner_ctl->write();
    co_await ctl->stop_miner();
  }
  {
    // Written only after the start or stop succeeded, so the flag records the user's last accepted
    // choice.
    auto flag = co_await autostart->write();
    *flag = start;
  }
  co_return co_await send_done(done);
}

asio::awaitable<Outcome> test_task(Shared<MinerCtl> miner_ctl, Done done, mu::data::FanSelect test) {
  const bool running = co_await log_and_check_running(miner_ctl);
  // When a run or test is already going on, no test starts, and the task still sends Done as
  // success.
  if (!running) {
    minerctl::StartResult tested;
    {
      // Held for the whole test: the start returns when the test has ended.
      auto ctl = co_await miner_ctl->write();
      tested = co_await ctl->start_tester(test);
    }
    if (!tested) {
      co_return start_outcome(tested);
    }
  }
  co_return co_await send_done(done);
}

asio::awaitable<Outcome> tune_task(std::shared_ptr<mu::data::MinerData> data, Shared<MinerCtl> miner_ctl, Done done) {
  // The four tuning wrappers differ only in the Tuning case they pass to tuning_task.
  co_return co_await tuning_task(Tuning::All, std::move(data), std::move(miner_ctl), std::move(done));
}

asio::awaitable<Outcome> tune_voltage_task(std::shared_ptr<mu::data::MinerData> data, Shared<MinerCtl> miner_ctl,
                                           Done done) {
  co_return co_await tuning_task(Tuning::Voltage, std::move(data), std::move(miner_ctl), std::move(done));
}

asio::awaitable<Outcome> tune_clocks_task(std::shared_ptr<mu::data::MinerData> data, Shared<MinerCtl> miner_ctl,
                                          Done done) {
  co_return co_await tuning_task(Tuning::Clocks, std::move(data), std::move(miner_ctl), std::move(done));
}

asio::awaitable<Outcome> tune_chip_clocks_task(std::shared_ptr<mu::data::MinerData> data, Shared<MinerCtl> miner_ctl,
                                               Done done) {
  co_return co_await tuning_task(Tuning::ChipClocks, std::move(data), std::move(miner_ctl), std::move(done));
}

asio::awaitable<Outcome> network_task(Done done, std::shared_ptr<platform::SystemCommands> commands,
                                      std::shared_ptr<platform::RequestPool> requests) {
  // The restart job's own result is not read: only a failure to run it on the pool is reported, as
  // an os_error.
  co_await platform::sleep_for(platform::scaled(NETWORK_PAUSE));
  auto restart = [commands] { mu::data::restart_network(*commands); };
  const auto restarted = co_await requests->run(std::move(restart), {}, platform::Whose::Daemon);
  if (!restarted) {
    co_return std::unexpected(os_error(restarted.error()));
  }
  co_return co_await send_done(done);
}

} // namespace kestrom::api
