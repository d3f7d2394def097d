#pragma once
// The steps through which the hardware moves from a current value to a target: chip clocks
// 5 MHz apart, the supply voltage 100 mV apart. The tuning ramps through these lists.

#include <cstdint>
#include <vector>

#include "miner_utils/config/hw_config.hpp"

namespace miner_utils::data {

// From the truncated `current` towards the truncated `target`, 5 MHz apart, never past the
// target, then the target once more. No `current` or a NaN gives [target]; equal gives [].
[[nodiscard]] std::vector<std::uint32_t> get_range(const config::Clocks &clocks);

// From `current` towards `target`, 100 mV apart, never past the target, then the target once
// more. No `current`, or `current` equal to `target`, gives [target].
[[nodiscard]] std::vector<std::uint32_t> get_range(const config::Voltages &voltages);

} // namespace miner_utils::data
