/*
 * Runs at most one tracked mining task and one tracked test task for the daemon. start sets the
 * shared state to Initializing, reloads the hardware file and hands over to the injected
 * run_start_, which registers the spawned task and its alive watch through track_miner or
 * track_tester. A check that finds the task's flag cleared joins the task, which empties its
 * handle cell and sets the state to Idling. Stopping sends Shutdown through miner_tx and then
 * joins both tasks; change requests go through miner_tx and wait for the run's reply.
 */
#include "kestrom/minerctl/miner_ctl.hpp"

#include <chrono>

#include "common/select.hpp"
#include "log.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "platform/blocking.hpp"

namespace kestrom::minerctl {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using miner_utils::lib::MinerMsg;

// Pause in restart_miner between stopping the run and starting it again, while the state reads
// SoftRebooting.
constexpr std::chrono::milliseconds RESTART_PAUSE{1000};
// How often a wait for the run looks whether the daemon is shutting down.
constexpr std::chrono::milliseconds SHUTDOWN_POLL{250};
// A join waits for the task's end; the run's shutdown bounds how long that takes.
constexpr std::chrono::hours JOIN_WAIT_STEP{1};

// A null watch means no run has been tracked, and it counts as not alive.
bool alive(const AliveWatch &watch) { return watch && watch->load(); }

} // namespace

AliveToken &AliveToken::operator=(AliveToken &&other) noexcept {
  // A self-move is skipped, because release would otherwise clear the flag this token still owns;
  // a token that already holds a flag clears it first, so watchers of that run see it end.
  if (this != &other) {
    release();
    alive_ = std::move(other.alive_);
  }
  return *this;
}

// Clears the flag for every watch and then drops it, so a second release, or a release on a
// moved-from token, does nothing.
void AliveToken::release() {
  if (alive_) {
    alive_->store(false);
    alive_.reset();
  }
}

MinerCtl::MinerCtl(miner_utils::config::MinerCLI cli_, std::shared_ptr<miner_utils::data::MinerData> data_,
                   std::shared_ptr<platform::RequestPool> requests_, SharedCells cells,
                   RunStatusSender miner_status_tx_, TestStatusSender tester_status_tx_, RunStart run_start)
    : cli(std::move(cli_)), data(std::move(data_)), requests(std::move(requests_)), state(std::move(cells.state)),
      autostart(std::move(cells.autostart)), last_error(std::move(cells.last_error)), model(std::move(cells.model)),
      shutting_down(std::move(cells.shutting_down)), miner_status_tx(std::move(miner_status_tx_)),
      tester_status_tx(std::move(tester_status_tx_)), run_start_(std::move(run_start)) {}

asio::awaitable<StartResult> MinerCtl::start(const char *what, std::optional<FanSelect> test) {
  log->info("{}", what);
  co_await store(state, MinerState::Initializing);
  co_await reload_hw_config();
  auto result = co_await run_start_(*this, test);
  // Joins a task that has already ended.
  const bool running = co_await is_miner_running();
  if (!result && !running) {
    // Nothing runs: left at Initializing, a farm tool would wait for a start that has ended.
    co_await store(state, MinerState::Idling);
  }
  // Last Error is cleared whether the start succeeded or failed; the start's error reaches the
  // caller only through the returned result.
  co_await store<std::optional<miner_utils::api::MinerError>>(last_error, std::nullopt);
  co_return result;
}

asio::awaitable<StartResult> MinerCtl::start_miner() { co_return co_await start("Starting miner", std::nullopt); }

asio::awaitable<StartResult> MinerCtl::start_tester(FanSelect test) {
  co_return co_await start("Starting tester", test);
}

asio::awaitable<void> MinerCtl::stop_miner() {
  log->info("Stopping miner");
  if (miner_tx) {
    MinerMsg shutdown(miner_utils::lib::Shutdown{});
    auto sent = co_await miner_tx->send(std::move(shutdown));
    if (!sent) {
      log->debug("Send message to miner: {}", sent.error());
    }
  }
  co_await join_miner();
  co_await join_tester();
  stratum_tx.reset();
  co_await store(autostart, false);
}

asio::awaitable<StartResult> MinerCtl::restart_miner() {
  co_await stop_miner();
  co_await store(state, MinerState::SoftRebooting);
  co_await platform::sleep_for(RESTART_PAUSE);
  auto result = co_await start_miner();
  // autostart goes back to true whatever the start returned, undoing the false that stop_miner
  // stored.
  co_await store(autostart, true);
  co_return result;
}

asio::awaitable<void> MinerCtl::join(Cell<std::optional<controller::JoinHandle>> cell) {
  // The write guard is held until the join ends, so a concurrent join waits and then finds the
  // cell empty; moving the handle out and resetting it means each task is joined once.
  auto handle = co_await cell->write();
  if (!handle->has_value()) {
    co_return;
  }
  controller::JoinHandle task = std::move(**handle);
  handle->reset();
  // How the task ended is of no interest here; an abnormal end is joined like any other.
  std::optional<controller::TaskEnd> end;
  // join gives none when a step passes without the task ending, so the loop keeps waiting.
  while (!end) {
    end = co_await task.join(JOIN_WAIT_STEP);
  }
  co_await store(state, MinerState::Idling);
}

asio::awaitable<void> MinerCtl::join_miner() { co_await join(miner_handle); }

asio::awaitable<void> MinerCtl::join_tester() { co_await join(tester_handle); }

// A cleared flag joins the ended task, so the state is already Idling when false comes back.
asio::awaitable<bool> MinerCtl::check_miner_running() {
  if (alive(miner_alive_)) {
    co_return true;
  }
  co_await join_miner();
  co_return false;
}

asio::awaitable<bool> MinerCtl::check_tester_running() {
  if (alive(tester_alive_)) {
    co_return true;
  }
  co_await join_tester();
  co_return false;
}

// The tester is checked, and so joined, only when the miner is not running.
asio::awaitable<bool> MinerCtl::is_miner_running() {
  const bool miner = co_await check_miner_running();
  if (miner) {
    co_return true;
  }
  co_return co_await check_tester_running();
}

asio::awaitable<MinerCtlError> MinerCtl::current_process() {
  // Both are checked before deciding, so an ended miner and an ended tester are each joined; a
  // running miner takes priority over a running tester.
  const bool miner = co_await check_miner_running();
  const bool tester = co_await check_tester_running();
  if (miner) {
    co_return MinerCtlError::MinerRunning;
  }
  co_return tester ? MinerCtlError::TesterRunning : MinerCtlError::NotRunning;
}

asio::awaitable<void> MinerCtl::reinit_stratum() {
  // Without a stratum sender, as for a test run, nothing is sent.
  if (!stratum_tx) {
    co_return;
  }
  stratum::StratumMsg reinitialize(stratum::Reinitialize{});
  auto sent = co_await stratum_tx->send(std::move(reinitialize));
  if (!sent) {
    log->warn("sending Reinitialize message to stratum failed with error: {}", sent.error());
  }
}

asio::awaitable<void> MinerCtl::send_change(MinerMsg request, common::Receiver<bool> reply) {
  if (miner_tx) {
    // A request the run cannot take is dropped with its reply sender, which closes the reply.
    (void)co_await miner_tx->send(std::move(request));
    for (;;) {
      // recv_within gives nothing when SHUTDOWN_POLL passes without a reply; the loop then ends
      // only if the daemon is shutting down, and otherwise polls again.
      auto answer = co_await common::recv_within(reply, SHUTDOWN_POLL);
      if (answer) {
        if (!*answer) {
          log->warn("channel error: Disconnected");
        }
        break;
      }
      if (shutting_down->load()) {
        break;
      }
    }
  }
  // Chip stats are cleared even when no run was there to take the request.
  co_await data->clear_chip_stats();
}

asio::awaitable<void> MinerCtl::send_change_clks_and_voltages(bool clocks_only) {
  auto [reply_tx, reply_rx] = miner_utils::lib::reply_channel();
  MinerMsg request(miner_utils::lib::ChangeClksAndVoltages{std::move(reply_tx), clocks_only});
  co_await send_change(std::move(request), std::move(reply_rx));
}

asio::awaitable<void> MinerCtl::send_change_chip_clks() {
  auto [reply_tx, reply_rx] = miner_utils::lib::reply_channel();
  MinerMsg request(miner_utils::lib::ChangeChipClks{std::move(reply_tx)});
  co_await send_change(std::move(request), std::move(reply_rx));
}

asio::awaitable<void> MinerCtl::send_change_voltage() {
  auto [reply_tx, reply_rx] = miner_utils::lib::reply_channel();
  MinerMsg request(miner_utils::lib::ChangeVoltage{std::move(reply_tx)});
  co_await send_change(std::move(request), std::move(reply_rx));
}

// The daemon's own work: a queue that requests filled does not refuse it.
asio::awaitable<void> MinerCtl::reload_hw_config() {
  auto turn = co_await data->hw_config_file.reload();
  // The loader owns its own copy of cli, because it runs on a worker from the request pool.
  auto load = [copy = cli] {
    return common::Result<miner_utils::config::HwConfig>(miner_utils::config::load_hw_config(copy));
  };
  auto loaded = co_await miner_utils::config::off_worker(*requests, std::move(load), platform::Whose::Daemon);
  // A failed load installs a default HwConfig instead of keeping the previous one.
  auto held = co_await data->hw_config.write();
  *held = std::move(loaded).value_or(miner_utils::config::HwConfig{});
}

asio::awaitable<common::Result<miner_utils::config::GlobalConfig>> MinerCtl::reload_global_config() {
  auto turn = co_await data->global_config_file.reload();
  auto load = [copy = cli] { return miner_utils::config::load_global_config(copy); };
  auto loaded = co_await miner_utils::config::off_worker(*requests, std::move(load), platform::Whose::Daemon);
  // A failed load leaves the stored global config unchanged and returns the error to the caller.
  if (loaded) {
    auto held = co_await data->global_config.write();
    *held = *loaded;
  }
  co_return loaded;
}

void MinerCtl::track_miner(controller::JoinHandle handle, AliveWatch alive) {
  // A fresh cell replaces the previous one; any handle still in the old cell is not joined here.
  miner_handle = make_cell<std::optional<controller::JoinHandle>>(std::move(handle));
  miner_alive_ = std::move(alive);
}

void MinerCtl::track_tester(controller::JoinHandle handle, AliveWatch alive) {
  tester_handle = make_cell<std::optional<controller::JoinHandle>>(std::move(handle));
  tester_alive_ = std::move(alive);
}

} // namespace kestrom::minerctl
