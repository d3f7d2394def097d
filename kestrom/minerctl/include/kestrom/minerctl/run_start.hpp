#pragma once
// The start of a run, from a fresh hardware configuration to a spawned miner or tester task, and
// the two task bodies, which run the run, tear it down and report to the control loop. Reached
// only through MinerCtl's start_miner and start_tester. Log target kestrom::minerctl.
//
// minerctl_run (the hardware configuration already in the store): the global configuration
// read and put into the store; the power supply identified; the boards' serial type detected
// (info "board type detected: BmSerialBC"; Undefined ends the start with NotRunning);
// minerctl_start; its senders kept; then a wait, polling every 250 ms, until the run reads
// Mining or has ended, at most 5 minutes (a run that never gets there is shut down:
// InitializationShutdown); finally the configured voltage and clocks requested.
//
// minerctl_start, mining: the run's record; the configuration dumped at info; the hardware
// configuration read into the store again; the store reset; the supply read, set to its target
// (a voltage it refuses ends the start, torn down, with the supply off) and switched on (3 s);
// the boards created and their chips detected (info "all boards detected as: (Bitmain19,
// Bm1362)"); every chip at 50 MHz; the model name ("AntMiner S19j" for BM1362, "AntMiner S19
// XP" for BM1366); the chains initialised; the pool client started; the miner task spawned. A
// test run: the tester's record, the same supply and board steps, no model, the chains initialised with the LEDs
// blinking (info "tester init failed: <error>" on failure), the tester task spawned.
//
// Once the supply is on, every failure tears the run down (supply off, bridge stopped and
// released) before the error is returned; so does a chip family the daemon cannot mine.
//
// The tasks: started status; the run (the mining loop / the chip test); the tear-down; info
// "miner exited with status: Ok(())" or "...: Err(<debug>)" ("tester exited with status: ...");
// the outcome status; the alive token given up last.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/hashboard/serial/serial_type.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "miner_utils/config/global_config.hpp"

namespace kestrom::minerctl {

inline constexpr std::chrono::milliseconds START_POLL{250};
// A run that has not reached Mining by then never will; the supervisor's lock is let go.
inline constexpr std::chrono::minutes MINING_START_LIMIT{5};

// The mining run's loop: it stores Mining when it begins and returns on Shutdown or an error
// (any other error as UnknownError with its text).
using MiningLoop = std::function<boost::asio::awaitable<RunOutcome>(std::shared_ptr<controller::MinerController>,
                                                                    Cell<MinerState>, controller::ChainFamily)>;

// The daemon's mining loop with its own timings.
boost::asio::awaitable<RunOutcome> daemon_mining_loop(std::shared_ptr<controller::MinerController> ctrl,
                                                      Cell<MinerState> state, controller::ChainFamily family);

// What a run start works with besides the supervisor.
struct RunServices {
  platform::Platform platform;
  platform::BlockingExecutor blocking;
  MiningLoop mining_loop = daemon_mining_loop;
  std::chrono::milliseconds mining_start_limit = MINING_START_LIMIT;
};

// minerctl_run bound to `services`, for MinerCtl.
[[nodiscard]] RunStart run_start_with(RunServices services);

boost::asio::awaitable<StartResult> minerctl_run(MinerCtl &ctl, std::optional<FanSelect> test, RunServices services);

// The new run's message channel, and its pool client's for a mining run.
struct RunSenders {
  miner_utils::lib::MinerSender miner_tx;
  std::optional<stratum::StratumSender> stratum_tx;
};

boost::asio::awaitable<std::expected<RunSenders, StartError>>
minerctl_start(MinerCtl &ctl, miner_utils::config::GlobalConfig global, std::optional<FanSelect> test,
               hashboard::serial::SerialType serial, RunServices services);

// Reports the start, runs the loop, tears the run down and reports the outcome; a loop that
// throws is torn down all the same and ends as UnknownError with the exception's text.
boost::asio::awaitable<void> miner_task(RunStatusSender status, AliveToken alive,
                                        std::shared_ptr<controller::MinerController> ctrl, Cell<MinerState> state,
                                        controller::ChainFamily family, MiningLoop mining_loop);

boost::asio::awaitable<void> tester_task(TestStatusSender status, AliveToken alive,
                                         std::shared_ptr<controller::TesterController> ctrl, Cell<MinerState> state,
                                         FanSelect test);

} // namespace kestrom::minerctl
