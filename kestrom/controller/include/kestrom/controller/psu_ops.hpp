#pragma once
// The power supply during a run: its voltage, its output switch and what the store shows of it
// ("Psu Info", "Power Supply Stats", every board's input voltage). Only a voltage the unit refused
// every time is an error: a run must not switch the supply on at an unknown voltage. Every other
// failure of the unit is logged, target kestrom::controller, and the run goes on.
//
// | operation        | unit traffic                       | log                                          |
// |------------------|------------------------------------|----------------------------------------------|
// | set_psu_voltage  | up to 20 set_voltage tries         | info "Set voltage to {}mV count {}" per try, |
// |                  |                                    | info "psu.set_voltage: Err(..)" per failure  |
// | psu_enable       | enable                             | info "psu.enable: Ok(()) - waiting {}ms ..." |
// | read_psu_info    | type, firmware                     |                                              |
// | update_psu_stats | output voltage                     |                                              |
// | psu_disable      | disable, then 100 ms               | debug "psu.disable: Ok(())"                  |
//
// Locks follow the order of docs/conventions.md ("Locks"): psu, then psu_stats, then hw_config,
// then boards; the supply's lock stays held across its traffic.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

inline constexpr unsigned SET_VOLTAGE_TRIES = 20;
inline constexpr std::chrono::milliseconds DISABLE_PAUSE{100};

// Sets `millivolts`, or the top of the unit's range when none is given, trying up to 20 times,
// then waits `settle_ms`. A voltage the unit took becomes the configuration's current voltage (in
// memory only) and every present board's input voltage; one it refused twenty times is logged at
// error, recorded nowhere and returned as voltage_refused: a run start ends with it and leaves
// the supply off.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
set_psu_voltage(std::shared_ptr<Controller> ctrl, std::optional<std::uint32_t> millivolts, std::uint32_t settle_ms);

// "psu refused 15182mV 20 times"
[[nodiscard]] miner_utils::api::MinerError voltage_refused(std::uint32_t millivolts);

// Switches the output on (the unit waits 500 ms itself), then waits `settle_ms`.
boost::asio::awaitable<void> psu_enable(std::shared_ptr<Controller> ctrl, std::uint32_t settle_ms);

// Publishes type and firmware (0 for a failed read) and the voltage range.
boost::asio::awaitable<void> read_psu_info(std::shared_ptr<Controller> ctrl);

// Output voltage read from the unit, or 0.0 (nothing measured) when it cannot be read; the power
// estimate as input power; currents and the other powers 0.
boost::asio::awaitable<void> update_psu_stats(std::shared_ptr<Controller> ctrl);

boost::asio::awaitable<void> psu_disable(std::shared_ptr<Controller> ctrl);

// Input power in W from board 0's first target clock, the current voltage and the hottest fresh
// reading of any present board, in single precision step by step; 0 without a voltage, a fresh
// reading or a clock.
boost::asio::awaitable<float> estimate_power(std::shared_ptr<Controller> ctrl);

// The estimate's formula.
[[nodiscard]] float power_estimate(float clock_mhz, std::uint32_t millivolts, float hottest);

} // namespace kestrom::controller
