/*
 * Brings connected boards up to hashing one at a time after the voltage has been raised. Each
 * board goes through sync, init1, a baud change, clocks at START_CLOCK_MHZ, init2, and finally a
 * start-hashing broadcast followed by a sync. A failed sync or clock step ends that board's
 * sequence and becomes its outcome, and the next board still runs. Outcomes are stored by slot
 * index.
 */
#include "kestrom/controller/hashing_start.hpp"

#include <utility>

#include "kestrom/controller/baud_rate.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/board_clocks.hpp"
#include "kestrom/controller/ramps.hpp"
#include "kestrom/controller/register_passes.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;

constexpr std::uint8_t START_HASHING_REGISTER = 0x14;

} // namespace

types::UartData start_hashing_frame() {
  // GWRITE to chip address 0 at START_HASHING_REGISTER with the four data bytes as given.
  return types::UartData::create(types::ChipCmd::GWRITE, 0, START_HASHING_REGISTER, {0x00, 0x00, 0x00, 0xFE});
}

asio::awaitable<BringUpResults> bring_up_hashboards(std::shared_ptr<Controller> ctrl, ChainFamily family) {
  BringUpResults results;
  co_await raise_voltage(ctrl);
  const auto connected = co_await connected_hashboards(ctrl);
  for (const auto hb : connected) {
    auto outcome = co_await bring_up_hashboard(ctrl, hb, family);
    // An outcome for a board with no slot in results is discarded.
    if (auto *entry = at_slot(results, hb)) {
      *entry = std::move(outcome);
    }
  }
  co_return results;
}

asio::awaitable<BringUpOutcome> bring_up_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                                   ChainFamily family) {
  if (auto synced = co_await sync_hashboard(ctrl, hb); !synced) {
    co_return synced;
  }
  co_await init1(ctrl, hb, family);
  co_await change_baud_rate(ctrl, hb);
  if (auto clocked = co_await set_board_clks(ctrl, hb, START_CLOCK_MHZ); !clocked) {
    co_return clocked;
  }
  co_await init2(ctrl, hb, family);
  co_await start_hashing_step(ctrl, hb);
  co_return BringUpOutcome();
}

// The closing sync's result is ignored, so the board's outcome is success even if it does not
// answer.
asio::awaitable<void> start_hashing_step(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  HashboardCmd cmd{HashboardCmd::UartWriteCmds{{start_hashing_frame()}}};
  co_await send_msg_to_hashboard(ctrl, hb, std::move(cmd));
  (void)co_await sync_hashboard(std::move(ctrl), hb);
}

} // namespace kestrom::controller
