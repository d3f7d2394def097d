#pragma once
// Clocks one chip at a time: the walk of every chip to its own target clock, one chip's step, and
// the reset of the clock record at the start of a run. Log target kestrom::controller.
//
// The walk plan is made once, from the configuration's `core_clk` (see core_clk_ranges): per chip
// its current clock, 5 MHz steps toward the target, then the target (50 -> 62 MHz: 50, 55, 60, 62).
// The connected boards are walked one after the other; a board goes in passes, each moving every
// chip with a step left by one step and followed by PERCHIP_PASS_PAUSE. One step is one SetChipClk
// (chip 5 at 96/2/3/2: 55 AA 41 09 0A 08 40 60 02 21 1B) and the chip's new record, no pause, no
// read-back.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// After every pass over a board's chips (through platform::scaled).
inline constexpr std::chrono::milliseconds PERCHIP_PASS_PAUSE{300};

// Success, or the first step's ClkDivError, which ends the walk at that chip: the chips stepped
// before keep their new clocks.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
set_chip_clks(std::shared_ptr<Controller> ctrl);

// Logs "hb <i>, chipid <c>, clk <clk>" at info; ClkDivError sends and records nothing. A board or
// chip that `core_clk` lacks (the list was resized) is sent to but not recorded.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
set_chip_clk(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint32_t chip, std::uint32_t clk);

// Every recorded chip clock becomes 50 MHz; the targets stay.
boost::asio::awaitable<void> reset_chip_clks(std::shared_ptr<Controller> ctrl);

} // namespace kestrom::controller
