/*
 * Runs clock and voltage changes as coroutine tasks bracketed by a tuning state. Each task records
 * the miner state and sets it to Tuning, does its work and logs failures, then restores the
 * recorded state and replies true.
 */
#include "kestrom/controller/miner/bitcoin_bm19/tuning_tasks.hpp"

#include <utility>

#include "kestrom/controller/chip_clocks.hpp"
#include "kestrom/controller/ramps.hpp"
#include "log.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerState;

// The read and the write are separate holds, and the read hold ends before the write is taken, so
// the state can change in between; the value returned is the one read.
asio::awaitable<MinerState> enter_tuning(const RunState &state) {
  MinerState found = MinerState::Idling;
  {
    auto held = co_await state->read();
    found = *held;
  }
  {
    auto held = co_await state->write();
    *held = MinerState::Tuning;
  }
  co_return found;
}

// Restores the recorded state only while it is still Tuning, so a state set elsewhere during
// tuning is kept. The reply is always true, and the result of sending it is discarded.
asio::awaitable<void> leave_tuning(const RunState &state, MinerState found, miner_utils::lib::ReplySender reply) {
  {
    auto held = co_await state->write();
    if (*held == MinerState::Tuning) {
      *held = found;
    }
  }
  (void)co_await reply.send(true);
}

} // namespace

asio::awaitable<void> change_clks_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                       miner_utils::lib::ReplySender reply, bool clocks_only) {
  const auto found = co_await enter_tuning(state);
  const auto results = co_await change_clks_and_voltages(std::move(ctrl), clocks_only);
  for (std::size_t hb = 0; hb < results.size(); ++hb) {
    // Boards with no result are skipped, and only failed results are logged.
    if (results[hb] && !*results[hb]) {
      log->error("hb{} ramp_clks() -> {}", hb, results[hb]->error());
    }
  }
  co_await leave_tuning(state, found, std::move(reply));
}

asio::awaitable<void> change_chip_clks_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                            miner_utils::lib::ReplySender reply) {
  const auto found = co_await enter_tuning(state);
  if (auto walked = co_await set_chip_clks(std::move(ctrl)); !walked) {
    log->error("set_chip_clks() -> {}", walked.error());
  }
  co_await leave_tuning(state, found, std::move(reply));
}

asio::awaitable<void> change_voltage_task(RunState state, std::shared_ptr<MinerController> ctrl,
                                          miner_utils::lib::ReplySender reply) {
  const auto found = co_await enter_tuning(state);
  co_await ramp_voltage(std::move(ctrl));
  co_await leave_tuning(state, found, std::move(reply));
}

} // namespace kestrom::controller::miner::bitcoin_bm19
