/*
 * Computes the two frame checksums: CRC-16 through a 256-entry table built at compile time, and
 * CRC5 bit by bit.
 */
#include "kestrom/types/crc.hpp"

#include <array>

namespace kestrom::types {

namespace {

// Entry b is the register after byte b, placed in the top byte, is shifted through eight steps of
// polynomial 0x1021.
constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    auto reg = static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      reg =
          (reg & 0x8000) != 0 ? static_cast<std::uint16_t>((reg << 1) ^ 0x1021) : static_cast<std::uint16_t>(reg << 1);
    }
    table[byte] = reg;
  }
  return table;
}

constexpr auto CRC16_TABLE = make_crc16_table();

} // namespace

std::uint8_t crc5(std::span<const std::uint8_t> bytes) {
  std::uint8_t reg = 0x1F;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      // Compares the top register bit (bit 4) with the next input bit, taking input bits most
      // significant first.
      const bool feedback = (((reg >> 4) ^ (byte >> bit)) & 1) != 0;
      reg = static_cast<std::uint8_t>((reg << 1) & 0x1F);
      if (feedback) {
        reg ^= 0x05;
      }
    }
  }
  return reg;
}

std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t reg = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    // The top register byte mixed with the input byte picks the table entry, and the low byte
    // moves up.
    reg = static_cast<std::uint16_t>((reg << 8) ^ CRC16_TABLE[((reg >> 8) ^ byte) & 0xFF]);
  }
  return reg;
}

} // namespace kestrom::types
