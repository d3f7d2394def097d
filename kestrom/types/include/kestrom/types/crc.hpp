#pragma once
// The two checksums of chip frames.
//
// crc5: width 5, polynomial 0x05, initial 0x1F, MSB first, no reflection, no final XOR; the
//       five-bit result sits in the low bits of the byte. Every frame but WORK carries it, and
//       chips return it. No input gives 0x1F; "123456789" gives 0x0F.
// crc16: CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, MSB first, no final XOR).
//       Only WORK frames carry it, high byte first. "123456789" gives 0x29B1.

#include <cstdint>
#include <span>

namespace kestrom::types {

[[nodiscard]] std::uint8_t crc5(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::uint16_t crc16(std::span<const std::uint8_t> bytes);

} // namespace kestrom::types
