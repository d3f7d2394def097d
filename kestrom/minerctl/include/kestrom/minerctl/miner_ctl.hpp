#pragma once
// MinerCtl, the supervisor of runs: it starts a mining run or a chip test run through the start
// sequence, stops and restarts it, tells which one runs, and forwards the API's tuning and
// pool-reset requests to the running run. It owns no hardware. Log target kestrom::minerctl.
//
// The API keeps one MinerCtl behind its own read/write lock and holds the write lock for a whole
// operation (a start for the whole bring-up), so no two operations run at once. Callers check
// `is_miner_running` before a start; at most one run of either kind exists.
//
// A kind runs while its task holds the AliveToken it was spawned with; the task gives it up as
// its very last action, after its final status was sent. A running check that finds the token
// given up joins the task and sets the state to Idling.
//
// | operation                   | effect                                                        |
// |-----------------------------|---------------------------------------------------------------|
// | start_miner / start_tester  | info "Starting miner" / "Starting tester", state Initializing,|
// |                             | hardware configuration read into the store, the start         |
// |                             | sequence, a running check (state Idling when the start failed |
// |                             | and nothing runs), last_error cleared; the sequence's result  |
// | stop_miner                  | info "Stopping miner", Shutdown on miner_tx (debug "Send      |
// |                             | message to miner: sending on a closed channel" when the run is|
// |                             | gone), both joins, stratum_tx dropped, autostart false        |
// | restart_miner               | stop, state SoftRebooting, 1 s, start, autostart true         |
// | current_process             | MinerRunning / TesterRunning / NotRunning, always as an error |
// | reinit_stratum              | Reinitialize to the pool client, if there is one (warn on a   |
// |                             | failed send)                                                  |
// | send_change_*               | the request with a reply channel to the run, the reply waited |
// |                             | for (warn "channel error: Disconnected" when none comes), then|
// |                             | the per-chip statistics cleared, also with no run at all      |

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/rwlock.hpp"
#include "kestrom/controller/join_handle.hpp"
#include "kestrom/minerctl/run_status.hpp"
#include "kestrom/minerctl/start_error.hpp"
#include "miner_utils/api/miner_ctl_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/config/cli.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/data/selectors.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "platform/request_pool.hpp"
#include "stratum/messages.hpp"

namespace kestrom::minerctl {

template <typename T> using Cell = std::shared_ptr<common::AsyncRwLock<T>>;

template <typename T> [[nodiscard]] Cell<T> make_cell(T value, const common::LockRank &rank = {}) {
  return std::make_shared<common::AsyncRwLock<T>>(std::move(value), rank);
}

// Replaces the value of `cell` under its write lock.
template <typename T> boost::asio::awaitable<void> store(const Cell<T> &cell, T value) {
  auto guard = co_await cell->write();
  *guard = std::move(value);
}

using miner_utils::api::MinerCtlError;
using miner_utils::api::MinerState;
using miner_utils::data::FanSelect;
using RunStatusSender = common::Sender<RunStatus>;
using TestStatusSender = common::Sender<TestStatus>;
using StartResult = std::expected<void, StartError>;

// What the supervisor keeps of a run task's AliveToken: true while the task holds it.
using AliveWatch = std::shared_ptr<const std::atomic<bool>>;

// Held by a run's task for its whole life; the supervisor counts the task as running until the
// token is released or destroyed (also when the task ends by an exception).
class AliveToken {
public:
  AliveToken() : alive_(std::make_shared<std::atomic<bool>>(true)) {}
  AliveToken(AliveToken &&other) noexcept = default;
  AliveToken &operator=(AliveToken &&other) noexcept;
  AliveToken(const AliveToken &) = delete;
  AliveToken &operator=(const AliveToken &) = delete;
  ~AliveToken() { release(); }

  void release();
  [[nodiscard]] AliveWatch watch() const { return alive_; }

private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

// The cells the API shares with the supervisor.
struct SharedCells {
  Cell<MinerState> state = make_cell(MinerState::Idling);
  Cell<bool> autostart = make_cell(false);
  Cell<std::optional<miner_utils::api::MinerError>> last_error =
      make_cell<std::optional<miner_utils::api::MinerError>>({});
  Cell<std::string> model = make_cell(std::string("undefined"));
  // Set once the daemon is shutting down: a start stops waiting for its run, so that the
  // shutdown, which waits for the supervisor, can switch the run off.
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
};

class MinerCtl;

// The start sequence (minerctl_run in the daemon); absent test selection: a mining run.
using RunStart = std::function<boost::asio::awaitable<StartResult>(MinerCtl &ctl, std::optional<FanSelect> test)>;

class MinerCtl {
public:
  MinerCtl(miner_utils::config::MinerCLI cli, std::shared_ptr<miner_utils::data::MinerData> data,
           std::shared_ptr<platform::RequestPool> requests, SharedCells cells, RunStatusSender miner_status_tx,
           TestStatusSender tester_status_tx, RunStart run_start);

  boost::asio::awaitable<StartResult> start_miner();
  boost::asio::awaitable<StartResult> start_tester(FanSelect test);
  boost::asio::awaitable<void> stop_miner();
  boost::asio::awaitable<StartResult> restart_miner();

  boost::asio::awaitable<void> join_miner();
  boost::asio::awaitable<void> join_tester();
  boost::asio::awaitable<bool> check_miner_running();
  boost::asio::awaitable<bool> check_tester_running();
  // A run of either kind; joins a task that has ended on the way.
  boost::asio::awaitable<bool> is_miner_running();
  // Which kind runs; the answer is always an error value. Both at once (never started so) reads
  // as MinerRunning.
  boost::asio::awaitable<MinerCtlError> current_process();

  boost::asio::awaitable<void> reinit_stratum();
  boost::asio::awaitable<void> send_change_clks_and_voltages(bool clocks_only);
  boost::asio::awaitable<void> send_change_chip_clks();
  boost::asio::awaitable<void> send_change_voltage();

  // For the start sequence, right after it spawned a run's task with the token `alive` watches:
  // a new handle cell.
  void track_miner(controller::JoinHandle handle, AliveWatch alive);
  void track_tester(controller::JoinHandle handle, AliveWatch alive);

  // The settings files of `cli`, read on the request pool (a slow flash holds no task) and put
  // into the store, each in the file's turn (file_turns.hpp): a change the API made meanwhile
  // is on disk before the read, or waits until the read is in the store. A load the pool could
  // not run gives what a failed read gives. The global configuration is put into the store only
  // when it loaded; the loaded copy is returned.
  boost::asio::awaitable<void> reload_hw_config();
  boost::asio::awaitable<common::Result<miner_utils::config::GlobalConfig>> reload_global_config();

  const miner_utils::config::MinerCLI cli;
  const std::shared_ptr<miner_utils::data::MinerData> data;
  // Where the settings files are read, off the task worker.
  const std::shared_ptr<platform::RequestPool> requests;
  // The last started run's message channel; kept after the run ends, replaced by the next start.
  std::optional<miner_utils::lib::MinerSender> miner_tx;
  // The mining run's pool client; dropped by stop_miner.
  std::optional<stratum::StratumSender> stratum_tx;
  Cell<std::optional<controller::JoinHandle>> miner_handle = make_cell<std::optional<controller::JoinHandle>>({});
  Cell<std::optional<controller::JoinHandle>> tester_handle = make_cell<std::optional<controller::JoinHandle>>({});
  const Cell<MinerState> state;
  const Cell<bool> autostart;
  const Cell<std::optional<miner_utils::api::MinerError>> last_error;
  const Cell<std::string> model;
  const std::shared_ptr<const std::atomic<bool>> shutting_down;
  const RunStatusSender miner_status_tx;
  const TestStatusSender tester_status_tx;

private:
  boost::asio::awaitable<StartResult> start(const char *what, std::optional<FanSelect> test);
  boost::asio::awaitable<void> join(Cell<std::optional<controller::JoinHandle>> cell);
  boost::asio::awaitable<void> send_change(miner_utils::lib::MinerMsg request, common::Receiver<bool> reply);

  RunStart run_start_;
  AliveWatch miner_alive_;
  AliveWatch tester_alive_;
};

} // namespace kestrom::minerctl
