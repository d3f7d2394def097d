#pragma once
// The chips' own checksums, written apart from the daemon's so that a fault in one is not hidden
// by the same fault in the other.
//
// crc5: polynomial 0x05, initial 0x1F, MSB first, no reflection, no final XOR; 5 bits in the low
//       bits of the byte. Every frame but a job carries it, and every return.
// crc16: CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, MSB first, no final XOR); job
//       frames carry it high byte first.

#include <cstdint>
#include <span>

namespace sim::chain {

[[nodiscard]] std::uint8_t chip_crc5(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::uint16_t chip_crc16(std::span<const std::uint8_t> bytes);

} // namespace sim::chain
