#pragma once
// Moving the boards' clocks and the supply voltage to the configured targets in small steps.
// Targets are read from the configuration when a ramp starts; the values reached are recorded by
// the clock setting and the supply setting. Log target kestrom::controller.
//
// A board's clock ramp follows its chip with the lowest target (first on a tie; no chips: target
// 300 MHz), from that chip's current clock in 5 MHz steps, each a whole-board clock setting
// (450 -> 480: 450, 455, ..., 480, 480), then synchronises. A step within 2.5 MHz of 400 MHz
// holds the warm-up: the board is set to that step again and again while the coldest board (of
// every board with readings, its hottest reading) is at or below 32.5 °C, for at most
// WARM_UP_LIMIT (through platform::scaled, measured on common::Clock).
//
// A combined change: the voltage raised to target + 500 mV (5 s settle); one clock ramp per
// connected board, started slot x 300 ms apart; when all have ended, the voltage stepped down
// 100 mV at a time (1 s each) to its target. A clock-only change runs the clock ramps alone.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

inline constexpr std::uint32_t RAISE_HEADROOM_MV = 500;
inline constexpr std::uint32_t RAISE_SETTLE_MS = 5000;
inline constexpr std::uint32_t VOLTAGE_STEP_SETTLE_MS = 1000;
inline constexpr float EMPTY_BOARD_TARGET_MHZ = 300.0F;
inline constexpr std::chrono::milliseconds RAMP_SLOT_DELAY{300};
inline constexpr float WARM_UP_CLOCK_MHZ = 400.0F;
inline constexpr float WARM_UP_WINDOW_MHZ = 2.5F;
inline constexpr float WARM_UP_TEMP_C = 32.5F;
inline constexpr std::chrono::seconds WARM_UP_LIMIT{1800};

using RampOutcome = std::expected<void, miner_utils::api::MinerError>;
// By board slot: absent when the board was not ramped or its ramp ended abnormally.
using RampResults = std::array<std::optional<RampOutcome>, 3>;

// Never fails as a whole.
boost::asio::awaitable<RampResults> change_clks_and_voltages(std::shared_ptr<Controller> ctrl, bool clocks_only);

// Sleeps `delay_ms` (through platform::scaled), then ramps the board.
boost::asio::awaitable<RampOutcome> ramp_clks_delayed(std::shared_ptr<Controller> ctrl, std::uint64_t delay_ms,
                                                      std::uint32_t hb);

// Success, or the error of the clock setting that ended the ramp (no synchronisation then). A board
// that `core_clk` lacks ramps as one without chips and records nothing.
boost::asio::awaitable<RampOutcome> ramp_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

// The supply at target + 500 mV, 5 s to settle.
boost::asio::awaitable<void> raise_voltage(std::shared_ptr<Controller> ctrl);

// From the current voltage to the target in 100 mV steps, 1 s each; the target alone when there
// is no current voltage or it equals the target.
boost::asio::awaitable<void> ramp_voltage(std::shared_ptr<Controller> ctrl);

// Whether a step of `clk_mhz` holds the warm-up.
[[nodiscard]] bool in_warm_up_window(std::uint32_t clk_mhz);

// The coldest board's hottest reading over the boards with readings; the largest float when none
// has any.
[[nodiscard]] float coldest_board_measure(const miner_utils::data::BoardSlots &boards);

// Whether the hold goes on: the coldest measure at or below 32.5 °C and `elapsed` not past `limit`.
[[nodiscard]] bool warm_up_holds(float coldest, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds limit);

} // namespace kestrom::controller
