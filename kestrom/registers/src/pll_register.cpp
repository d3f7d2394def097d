/*
 * Converts between PLL register bytes and dividers: parse_pll_reg decodes a value read back, and
 * pll_write_cmds encodes dividers into one write frame.
 */
#include "kestrom/controller/registers/pll_register.hpp"

#include <fmt/format.h>

namespace kestrom::controller::registers {

namespace {

constexpr std::uint32_t HIGH_FBDIV = 192;

} // namespace

std::expected<PllReg, miner_utils::api::MinerError> parse_pll_reg(std::span<const std::uint8_t> data) {
  if (data.size() < 4) {
    return std::unexpected(
        miner_utils::api::MinerError(miner_utils::api::MinerError::Kind::ClkDivError,
                                     fmt::format("pll register value too short: {} bytes", data.size())));
  }
  // Byte 0 and any bytes after the fourth are ignored; a byte 3 of 0x10 decodes to div1 2 and div2
  // 1.
  return PllReg{.fbdiv = data[1],
                .refdiv = data[2],
                .div1 = static_cast<std::uint32_t>(data[3] >> 4) + 1,
                .div2 = static_cast<std::uint32_t>(data[3] & 0x0F) + 1};
}

std::vector<types::UartData> pll_write_cmds(bool single, std::uint8_t chip, const ClkDividers &dividers) {
  // fbdiv 200 gives a first byte of 0x50 and a second of 0xC8; each field is cut to its low byte.
  std::vector<std::uint8_t> data = {
      static_cast<std::uint8_t>(dividers.fbdiv >= HIGH_FBDIV ? 0x50 : 0x40),
      static_cast<std::uint8_t>(dividers.fbdiv & 0xFF),
      static_cast<std::uint8_t>(dividers.refdiv & 0xFF),
      static_cast<std::uint8_t>((((dividers.div1 - 1) << 4) | ((dividers.div2 - 1) & 0x0F)) & 0xFF),
  };
  std::vector<types::UartData> cmds;
  if (single) {
    cmds.push_back(types::UartData::create(types::ChipCmd::CWRITE, chip, PLL_REG, std::move(data)));
  } else {
    // The broadcast carries chip byte 0, and `chip` is not used.
    cmds.push_back(types::UartData::create(types::ChipCmd::GWRITE, 0, PLL_REG, std::move(data)));
  }
  return cmds;
}

} // namespace kestrom::controller::registers
