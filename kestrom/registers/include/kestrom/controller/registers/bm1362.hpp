#pragma once
// PLL arithmetic of the BM1362 chips: the shared search and decoder, logging under this family.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/controller/registers/pll_register.hpp"

namespace kestrom::controller::registers::bm1362 {

inline constexpr std::string_view LOG_TARGET = "kestrom::controller::registers::bm1362";

[[nodiscard]] inline std::expected<ClkDividers, miner_utils::api::MinerError> get_clk_dividers_vco(float clk,
                                                                                                   float target_vco) {
  return registers::get_clk_dividers_vco(clk, target_vco, LOG_TARGET);
}

using registers::parse_pll_reg;

} // namespace kestrom::controller::registers::bm1362
