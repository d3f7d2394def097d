#pragma once
// Taking every connected board from chip addressing to hashing, one board after the other: the
// supply raised first (target + 500 mV), then per board a synchronisation, the chain's first
// register pass, the fast baud rate, every chip at 50 MHz, the per-chip register pass and the
// start-hashing write 55 AA 51 09 00 14 00 00 00 FE 0D followed by a synchronisation. Nothing is
// logged here; the steps log their own failures.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

inline constexpr std::uint32_t START_CLOCK_MHZ = 50;

using BringUpOutcome = std::expected<void, miner_utils::api::MinerError>;
// By board slot: absent for a board that was not attempted.
using BringUpResults = std::array<std::optional<BringUpOutcome>, 3>;

// Never fails as a whole; a board's failure does not stop the next board.
boost::asio::awaitable<BringUpResults> bring_up_hashboards(std::shared_ptr<Controller> ctrl, ChainFamily family);

// The synchronisation's error or the 50 MHz setting's, ending the board's bring-up; else success.
boost::asio::awaitable<BringUpOutcome> bring_up_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                                          ChainFamily family);

// Sends the start-hashing write once and waits for the board to have sent it (or the sync bound).
boost::asio::awaitable<void> start_hashing_step(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

// 55 AA 51 09 00 14 00 00 00 FE 0D: register 0x14 of every chip := 0xFE000000, little-endian.
[[nodiscard]] types::UartData start_hashing_frame();

} // namespace kestrom::controller
