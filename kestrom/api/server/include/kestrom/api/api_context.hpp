#pragma once
// ApiContext: the shared handles of the HTTP API and the control loop. A copy shares every
// handle (each a value behind its own asynchronous read/write lock), so every request, every
// command task and the control loop see the same state; nothing in it is replaced after the
// API start.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/rwlock.hpp"
#include "kestrom/api/password_gate.hpp"
#include "kestrom/api/peer_turns.hpp"
#include "kestrom/api/task_slot.hpp"
#include "kestrom/autotune/autotune.hpp"
#include "kestrom/autotune/autotune_msg.hpp"
#include "kestrom/minerctl/run_status.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/api/records.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/cli.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/request_pool.hpp"
#include "platform/system_commands.hpp"

namespace kestrom::minerctl {
class MinerCtl;
} // namespace kestrom::minerctl

namespace kestrom::api {

// The port the API always listens on, whatever the configuration says.
inline constexpr std::uint16_t API_PORT = 4028;

// What a mining run and a test run report to the control loop (run_status.hpp).
using minerctl::RunStatus;
using minerctl::TestNoResult;
using minerctl::TestStatus;

template <typename T> using Shared = std::shared_ptr<common::AsyncRwLock<T>>;
template <typename T> Shared<T> make_shared_locked(T value, const common::LockRank &rank = {}) {
  return std::make_shared<common::AsyncRwLock<T>>(std::move(value), rank);
}

// The system update task, spawned by the upload: stops the miner, installs the archive open at
// `archive` and reboots; it sends true on `done` when it succeeds.
struct SystemUpdateJob {
  std::string archive;
  common::Sender<bool> done;
  bool keep_settings = false;
};

struct ApiContext {
  std::shared_ptr<miner_utils::data::MinerData> data;
  miner_utils::config::MinerCLI cli;
  // The one supervisor of runs; every caller takes its write lock for a whole operation.
  Shared<minerctl::MinerCtl> miner_ctl;
  Shared<bool> autostart;
  Shared<miner_utils::api::MinerState> miner_state;
  Shared<std::string> model;
  Shared<TaskSlot> cmd_slot;
  Shared<std::optional<common::Receiver<std::monostate>>> shutdown_rx;
  // Set by the control loop when the daemon shuts down; read without a lock by a start in progress.
  std::shared_ptr<std::atomic<bool>> shutting_down = std::make_shared<std::atomic<bool>>(false);
  Shared<TaskSlot> fan_slot;
  Shared<std::optional<miner_utils::api::MinerError>> last_error;
  Shared<TaskSlot> autotune_slot;
  Shared<miner_utils::config::AutotuneConfig> autotune_config;
  common::Sender<autotune::AutotuneMsg> autotune_tx;
  Shared<std::optional<common::Receiver<autotune::AutotuneMsg>>> autotune_rx;
  Shared<std::optional<common::Receiver<RunStatus>>> run_status_rx;
  Shared<RunStatus> run_status;
  Shared<std::optional<common::Receiver<TestStatus>>> test_status_rx;
  Shared<TestStatus> test_status;

  // Where requests spawn their tasks, and the pool for the blocking work they start (password
  // checks, system commands, settings files), apart from the board's devices.
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::RequestPool> requests;
  std::shared_ptr<platform::SystemCommands> commands;
  // Spawned by a successful upload; its outcome is the command's result.
  std::function<boost::asio::awaitable<Outcome>(ApiContext ctx, SystemUpdateJob job)> run_system_update;
  // Set while a pool client restart waits for the supervisor (post_routes.cpp).
  std::shared_ptr<std::atomic<bool>> reinit_queued = std::make_shared<std::atomic<bool>>(false);
  // Set once an update has made the new system bootable: no other upload until the reboot.
  std::shared_ptr<std::atomic<bool>> update_installed = std::make_shared<std::atomic<bool>>(false);
  // Where the autotune task reads the daemon's own API, and how often it works.
  autotune::AutotuneOptions autotune_options;
  // GET /network/mac's reply, once ifconfig has given one.
  Shared<std::optional<std::string>> mac_reply =
      make_shared_locked(std::optional<std::string>(), common::LockRank::alone("mac_reply"));
  // When password checks of other peers may run.
  std::shared_ptr<PasswordGate> password_gate = std::make_shared<PasswordGate>();
  // GET /log lists the logs one request at a time per address.
  std::shared_ptr<PeerTurns<std::monostate>> log_listings =
      std::make_shared<PeerTurns<std::monostate>>("log_listings", std::monostate{});
};

// What a context is built around besides the store.
struct ApiServices {
  boost::asio::any_io_executor executor;
  std::shared_ptr<platform::RequestPool> requests;
  std::shared_ptr<platform::SystemCommands> commands;
  Shared<minerctl::MinerCtl> miner_ctl;
};

// A context with new channels (bound 10 each) and empty slots ("cmd", "fan", "autotune"):
// operating state Idling, model "undefined", no last error, run status 24, no test result.
// The shutdown sender is returned for the ctrl-c task, the run-status and test-status senders
// for the supervisor.
struct NewApiContext {
  ApiContext ctx;
  common::Sender<std::monostate> shutdown_tx;
  common::Sender<RunStatus> run_status_tx;
  common::Sender<TestStatus> test_status_tx;
};
[[nodiscard]] NewApiContext new_api_context(ApiServices services, miner_utils::config::MinerCLI cli,
                                            std::shared_ptr<miner_utils::data::MinerData> data,
                                            miner_utils::config::AutotuneConfig autotune_config);

} // namespace kestrom::api
