/*
 * Computes the 5-bit and 16-bit CRCs over a byte span. Each starts from all ones and shifts most
 * significant bit first, with no final inversion.
 */
#include "sim/chain/chip_crc.hpp"

namespace sim::chain {

std::uint8_t chip_crc5(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0x1F;
  for (const std::uint8_t byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      const bool feedback = (((byte >> bit) & 1U) ^ ((crc >> 4) & 1U)) != 0;
      // Masking with 0x1F keeps the register five bits wide after the shift.
      crc = static_cast<std::uint8_t>((crc << 1) & 0x1F);
      if (feedback) {
        crc ^= 0x05;
      }
    }
  }
  return crc;
}

std::uint16_t chip_crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

} // namespace sim::chain
