#pragma once
// The PLL settings of one chip as the statistics store keeps them (the values last written to
// the chip). The board link computes them; the record lives here, below the daemon library,
// because the store holds one per chip.

#include <cstdint>
#include <string>

namespace miner_utils::data {

struct ClkDividers {
  std::uint32_t refdiv = 0;
  std::uint32_t fbdiv = 0;
  std::uint32_t div1 = 0;
  std::uint32_t div2 = 0;
  float refclk = 0.0F; // MHz

  // refclk / refdiv * fbdiv / div1 / div2 and refclk / refdiv * fbdiv, in MHz, in f32 and in
  // this order of operations.
  [[nodiscard]] float clk() const {
    return refclk / static_cast<float>(refdiv) * static_cast<float>(fbdiv) / static_cast<float>(div1) /
           static_cast<float>(div2);
  }
  [[nodiscard]] float vcoclk() const { return refclk / static_cast<float>(refdiv) * static_cast<float>(fbdiv); }

  friend bool operator==(const ClkDividers &, const ClkDividers &) = default;
};

// ClkDividers { refdiv: 1, fbdiv: 39, div1: 2, div2: 1, refclk: 25.0, clk: 487.5, vcoclk: 975.0 }
[[nodiscard]] std::string debug(const ClkDividers &d);

} // namespace miner_utils::data
