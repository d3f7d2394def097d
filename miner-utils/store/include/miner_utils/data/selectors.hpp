#pragma once
// The text parameters of the miner start/stop and the test requests of the API.

#include <cstdint>
#include <expected>
#include <string_view>

#include "miner_utils/api/miner_ctl_error.hpp"

namespace miner_utils::data {

enum class OpState : std::uint8_t { Stop = 0, Autostart = 1 };

// The chip test to run, 0 to 3 ("ft1" to "ft4").
using FanSelect = std::uint8_t;

// "stop" or "autostart" in any letter case; nothing is trimmed.
[[nodiscard]] std::expected<OpState, api::MinerCtlError> parse_op_state(std::string_view text);

// "ft1" to "ft4" in any letter case; the empty text selects "ft4".
[[nodiscard]] std::expected<FanSelect, api::MinerCtlError> parse_fan_select(std::string_view text);

} // namespace miner_utils::data
