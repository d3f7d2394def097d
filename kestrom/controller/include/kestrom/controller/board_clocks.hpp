#pragma once
// Moving every chip of one board to a new core clock at once, and reading the chips' PLL back.
// Log target kestrom::controller.
//
// | step            | frames (dividers 96/2/3/2 for 200 MHz)                                    |
// |-----------------|---------------------------------------------------------------------------|
// | PLL write       | SetClks with 55 AA 51 09 00 08 40 60 02 21 1F, sent twice, then 900 ms    |
// | PLL read        | Synchronize, then GlobalReadReg with 55 AA 52 05 00 08 07                 |
//
// The clock recorded for every chip of the board in the configuration's `core_clk` is the one
// asked for, whatever the read-back showed. A board without a task is still recorded, with the
// warning "hb<i> has no task: clock <clk> recorded, not set".

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// After a PLL write, before the read-back (through platform::scaled).
inline constexpr std::chrono::milliseconds PLL_SETTLE{900};
// The longest wait for a register read's returns (through platform::scaled): a board task that is
// alive but wedged must not hold its caller for ever.
inline constexpr std::chrono::seconds REGISTER_READ_DEADLINE{30};

// ClkDivError (nothing sent, nothing recorded) for a clock the PLL cannot make, else success. A
// board without a `core_clk` entry has nothing to record.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
set_board_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint32_t clk);

// Logs "[hb<i>][chipid <id>] clock <MHz>" at info for the last return of a PLL read ("200", not
// "200.0"); silent when the read fails.
boost::asio::awaitable<void> read_chip_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

// A broadcast read of register `reg`: the returns in the order the chips gave them, never empty.
// The synchronisation's error as it is; UartReadError(255) when no return came, the board took
// no command, or REGISTER_READ_DEADLINE passed.
boost::asio::awaitable<std::expected<std::vector<types::UartData>, miner_utils::api::MinerError>>
global_read_reg(std::shared_ptr<Controller> ctrl, std::uint32_t hb, std::uint8_t reg);

// The clock a PLL return's four data bytes make: 25 / refdiv * fbdiv / div1 / div2 in f32, in
// that order; none for fewer than four bytes.
[[nodiscard]] std::optional<float> pll_return_clock(const std::vector<std::uint8_t> &data);

} // namespace kestrom::controller
