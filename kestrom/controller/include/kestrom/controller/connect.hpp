#pragma once
// Connecting a run's boards, one after the other in list order: every board's co-processor UART is
// set to 115200 baud, 8-bit words, 11-byte returns first; then each board gets its slot's command
// receiver and a UART job task, register 0xA4 := 90 00 FF FF on all chips, and its chips counted
// and addressed. A board whose chips answered logs info "hashboard<i> connected with <n> chip(s)"
// and gets its per-board task; one whose chips did not logs error "hb.init_chip_ids() -> <error>",
// is held in reset and left out. Log target kestrom::controller.
//
// The connected boards are published together at the end: `hb_threads` gets their tasks,
// `hb_txs` and `hb_slots` one entry per slot. The LEDs then show steady green with three active
// slots, both LEDs otherwise. Without a connected board the LEDs show steady red, are kept so
// through the run's end (`enabled` cleared), the record is left as it was, and the result is
// NoHashboardsConnected.

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// After a board failed to connect, before the next (through platform::scaled).
inline constexpr std::chrono::milliseconds FAILED_BOARD_PAUSE{100};

using HbChannel = std::pair<hashboard::HashboardSender, hashboard::HashboardReceiver>;
// One fresh command channel per slot, index = slot.
using HbChannels = std::array<std::optional<HbChannel>, miner_utils::data::BOARD_SLOTS>;

boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
connect_hashboard(std::shared_ptr<Controller> ctrl, HbChannels hb_channels, miner_utils::lib::MinerSender solution_tx,
                  std::vector<BoardEntry> hashboards, ChainFamily family);

// Writes 0xA4 := 90 00 FF FF to every chip of the board; a failure is dropped.
boost::asio::awaitable<void> broadcast_reg_a4(hashboard::Hashboard &hb);

// The per-board task: runs the board until its Shutdown. Logs error "<name> -> hb.start <error>"
// when the board ends with an error.
boost::asio::awaitable<void> hb_start(hashboard::Hashboard hb, float hash_factor);

} // namespace kestrom::controller
