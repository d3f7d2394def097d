#pragma once
// PLL dividers of a chip and the search that picks them.
//
// A chip's core clock comes from a PLL fed by a 25 MHz reference:
//   clk = refclk / refdiv * fbdiv / div1 / div2,  vco = refclk / refdiv * fbdiv
// The search works in 32-bit floats in exactly that order of operations, so its choices are
// the chips' own: refdiv 1..2, fbdiv 16..240, div1 >= div2 from the post-divider table.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/data/clk_dividers.hpp"

namespace kestrom::controller::registers {

// The record lives with the statistics store, which keeps one per chip.
using ClkDividers = miner_utils::data::ClkDividers;

inline constexpr float REFCLK_MHZ = 25.0f;

// The (div1, div2) split of a total post division p, or none when the PLL cannot divide by p.
struct PostDiv {
  std::uint32_t div1;
  std::uint32_t div2;
};
[[nodiscard]] std::optional<PostDiv> post_div_split(std::uint32_t p);

// Dividers for `clk` MHz with a VCO near `target_vco` MHz, logging the search at debug under
// `log_target`. Fails with ClkDivError, the text saying why: the clock's whole MHz outside
// 50..1600, target_vco outside 800..3200, no usable post divider, or no fbdiv in 16..240.
// The chip families call it through their own namespaces (bm1362, bm1366).
[[nodiscard]] std::expected<ClkDividers, miner_utils::api::MinerError>
get_clk_dividers_vco(float clk, float target_vco, std::string_view log_target);

} // namespace kestrom::controller::registers
