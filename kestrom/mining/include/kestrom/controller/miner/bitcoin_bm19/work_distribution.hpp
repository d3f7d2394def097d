#pragma once
// One distribution pass of the mining loop: every active board gets a job built from the template
// with its own extranonce2 and the pass's tag, sent as one job frame (job_frame.hpp) and kept in
// the board's list of the current generation so that its nonces can be matched. Log target
// kestrom::controller::miner::bitcoin_bm19 (debug "hb[0] tag: 08; header: [00, 00, ...]").

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_tables.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// All boards of the pass share `job_counter`, which goes up by one after the pass (wrapping), also
// when no board is active.
boost::asio::awaitable<void> distribute_work(std::shared_ptr<Controller> ctrl, std::uint32_t &job_counter,
                                             const JobTemplate &tmpl, JobGeneration &current);

// Stamps `tag`, sends the job frame (a refused send is handled by the board channel) and stores
// the job in `list` whatever the send did.
boost::asio::awaitable<void> send_job(std::shared_ptr<Controller> ctrl, std::uint32_t board, MiningJob job,
                                      std::uint8_t tag, JobList &list);

} // namespace kestrom::controller::miner::bitcoin_bm19
