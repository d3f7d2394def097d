#pragma once
// The ring pumps between Linux's shared buffers and the boards.
//
// Control block (buffer 0), little-endian 32-bit words, one per board, each with one writer:
//   0x00 + 4 hbid  tx_rd  firmware  next transmit slot to send
//   0x10 + 4 hbid  tx_wr  Linux     slot after the last one written
//   0x20 + 4 hbid  rx_rd  Linux     next record Linux will read
//   0x30 + 4 hbid  rx_wr  firmware  record to fill next
// Transmit slot (128 bytes): count of UART words, 16-bit little-endian, then the data: one byte per word in
// 8-bit mode (at most 126), two bytes per word, little-endian, in 9-bit mode (at most 63).
// Receive record (16 bytes): one response in bytes 0 .. size - 1; the rest is whatever the local record
// held before.

#include <cstdint>

namespace portwright::core {

// Linux's receive ring has fewer free records than this: the board gets nothing more to send.
inline constexpr std::uint32_t RX_FULL_BELOW = 32;

// Free records of a ring with read index `rd` after a write that left the write index at `wr`.
[[nodiscard]] constexpr std::uint32_t free_records(std::uint32_t rd, std::uint32_t wr, std::uint32_t mask) {
  return wr == rd ? mask + 1 : (mask + 1 + rd - wr) & mask;
}

// While the bridge is started and the control block mapped: the transmit pump, the receive pump, then the
// flow-control re-check, each over the boards in hbid order and at most one slot or record per board.
void pump_rings();

} // namespace portwright::core
