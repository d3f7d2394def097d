#pragma once
// The PLL register (address 0x08) of a chip: decoding a value read back and building writes.
//
//   data byte  content
//   0          0x40, or 0x50 when fbdiv >= 192
//   1          fbdiv
//   2          refdiv
//   3          (div1 - 1) << 4 | (div2 - 1) & 0x0F
//
// {refdiv 1, fbdiv 39, div1 2, div2 1} writes 40 27 01 10: to all chips
// 55 AA 51 09 00 08 40 27 01 10 19, to chip 3 55 AA 41 09 06 08 40 27 01 10 15.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller::registers {

inline constexpr std::uint8_t PLL_REG = 0x08;

// The dividers held in a PLL register value; the clock is computed against a 25 MHz reference.
struct PllReg {
  std::uint32_t fbdiv;
  std::uint32_t refdiv;
  std::uint32_t div1;
  std::uint32_t div2;

  bool operator==(const PllReg &) const = default;
};

// Decodes the four data bytes of a PLL register return (byte 0 is not looked at). Fewer than
// four bytes: ClkDivError, nothing read.
[[nodiscard]] std::expected<PllReg, miner_utils::api::MinerError> parse_pll_reg(std::span<const std::uint8_t> data);

// The frames that set the PLL register: one CWRITE to `chip` when `single`, else one GWRITE to
// every chip (chip byte 0).
[[nodiscard]] std::vector<types::UartData> pll_write_cmds(bool single, std::uint8_t chip, const ClkDividers &dividers);

} // namespace kestrom::controller::registers
