/*
 * Formats a ClkDividers value as a debug text: its dividers and reference clock, then the derived
 * clock and VCO clock, each number written through lib::plain_decimal_point.
 */
#include "miner_utils/data/clk_dividers.hpp"

#include <fmt/format.h>

#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::data {

std::string debug(const ClkDividers &d) {
  using lib::plain_decimal_point;
  return fmt::format("ClkDividers {{ refdiv: {}, fbdiv: {}, div1: {}, div2: {}, refclk: {}, clk: {}, vcoclk: {} }}",
                     d.refdiv, d.fbdiv, d.div1, d.div2, plain_decimal_point(d.refclk), plain_decimal_point(d.clk()),
                     plain_decimal_point(d.vcoclk()));
}

} // namespace miner_utils::data
