#pragma once
// The task bodies of the mining loop's tuning requests. Each marks the run as Tuning, runs one
// change, puts back the state it found (only if the state still reads Tuning: a state the
// supervisor set meanwhile, such as the end of the run, stays), then answers true, whatever the
// change's outcome. Failures of the change are logged at error, target
// kestrom::controller::miner::bitcoin_bm19:
//
//   change_clks_task        change_clks_and_voltages   "hb<i> ramp_clks() -> <error>" per failed board
//   change_chip_clks_task   set_chip_clks              "set_chip_clks() -> <error>"
//   change_voltage_task     ramp_voltage               (cannot fail)

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rwlock.hpp"
#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/lib/miner_msg.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// The run's operating state, owned by the supervisor and shown by the API.
using RunState = std::shared_ptr<common::AsyncRwLock<miner_utils::api::MinerState>>;

boost::asio::awaitable<void> change_clks_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                              miner_utils::lib::ReplySender reply, bool clocks_only);
boost::asio::awaitable<void> change_chip_clks_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                                   miner_utils::lib::ReplySender reply);
boost::asio::awaitable<void> change_voltage_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                                 miner_utils::lib::ReplySender reply);

} // namespace kestrom::controller::miner::bitcoin_bm19
