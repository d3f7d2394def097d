#pragma once
// What the tests of run starts on the simulated machine share: a machine with the given boards,
// and a stand-in for the mining loop.

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "kestrom/controller/controller.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "kestrom/minerctl/run_status.hpp"
#include "sim/machine.hpp"

namespace kestrom::minerctl::test {

// Stands in for the mining loop: Mining, the tuning requests answered, Shutdown ends it well;
// with `end_with` set the run ends with that error once the start's requests are answered.
struct StandInLoop {
  std::optional<miner_utils::api::MinerError> end_with;
  bool never_mining = false; // waits for Shutdown without reaching Mining
  bool throws = false;       // throws where `end_with` would end the run
  unsigned requests = 0;
  // When set, the loop waits at `hold_at` for a message on `hold` (or for its sender to go), and
  // `held` says it waits there: the start, or the stop, holds the supervisor until the test lets
  // it go.
  enum class HoldAt { BeforeMining, AtShutdown };
  std::optional<common::Receiver<bool>> hold;
  HoldAt hold_at = HoldAt::BeforeMining;
  std::atomic<bool> held = false;
};

inline boost::asio::awaitable<void> wait_if_held(StandInLoop &script, StandInLoop::HoldAt at) {
  if (script.hold && script.hold_at == at) {
    script.held = true;
    (void)co_await script.hold->recv();
    script.held = false;
  }
}

inline boost::asio::awaitable<RunOutcome> stand_in_loop(std::shared_ptr<StandInLoop> script,
                                                        std::shared_ptr<controller::MinerController> ctrl,
                                                        Cell<MinerState> state, controller::ChainFamily /*family*/) {
  co_await wait_if_held(*script, StandInLoop::HoldAt::BeforeMining);
  if (!script->never_mining) {
    co_await store(state, MinerState::Mining);
  }
  auto slot = co_await ctrl->miner_rx->write();
  for (;;) {
    auto msg = co_await (*slot)->recv();
    if (!msg || std::holds_alternative<miner_utils::lib::Shutdown>(*msg)) {
      co_await wait_if_held(*script, StandInLoop::HoldAt::AtShutdown);
      co_return RunOutcome{};
    }
    auto answer = [&](auto &request) {
      if constexpr (requires { request.reply; }) {
        (void)request.reply.try_send(true);
        ++script->requests;
      }
    };
    std::visit(answer, *msg);
    if (script->throws && script->requests == 2) {
      throw std::runtime_error("broken loop");
    }
    if (script->end_with && script->requests == 2) {
      co_return std::unexpected(*script->end_with);
    }
  }
}

inline sim::MachineSetup boards(std::vector<unsigned> slots, sim::chain::ChipFamily family, unsigned chips,
                                sim::BoardKind kind = sim::BoardKind::BC) {
  sim::MachineSetup setup;
  for (const auto slot : slots) {
    setup.slots[slot] = sim::BoardSetup{kind, family, chips, {}};
  }
  return setup;
}

} // namespace kestrom::minerctl::test
