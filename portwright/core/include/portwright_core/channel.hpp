#pragma once
// The firmware's own state per board: the local receive ring that the receive interrupts fill and the main
// loop empties into Linux's ring, and the copy of the transmit slot being sent.
//
// Shared with interrupts, each with one writer: `rx_ring` records and `rx_ring_wr` (receive interrupt),
// `rx_ring_rd` (loop), `tx_busy` (set by the loop, cleared by the gap timer), `rx_dropped` (receive interrupt).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "portwright_core/board.hpp"

namespace portwright::core {

inline constexpr std::uint32_t SLOT_SIZE = 128;
inline constexpr std::uint32_t RECORD_SIZE = 16;
inline constexpr std::uint16_t RX_RING_RECORDS = 1024;
inline constexpr std::uint16_t RX_RING_MASK = RX_RING_RECORDS - 1;

// The transmit DMA reads the slot's data straight from here: the data part, after the two count bytes, is
// 4-byte aligned.
struct alignas(4) TxStage {
  std::uint8_t pad[2]{};
  std::uint8_t slot[SLOT_SIZE]{};
};
static_assert(offsetof(TxStage, slot) % 4 == 2);

struct BoardChannel {
  std::uint8_t rx_ring[RX_RING_RECORDS][RECORD_SIZE]{};
  std::atomic<std::uint16_t> rx_ring_rd{0};
  std::atomic<std::uint16_t> rx_ring_wr{0};
  // Responses that found the local ring full (1023 pending records) and were dropped.
  std::atomic<std::uint32_t> rx_dropped{0};
  TxStage tx_stage{};
  std::atomic<bool> tx_busy{false};
  // Linux's receive ring has fewer than 32 free records: nothing is sent to the board.
  bool rx_full = false;
};
static_assert(std::atomic<std::uint16_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

// Empties every local receive ring (the loop's side; no reception may be running).
void channels_clear_rx_rings();

} // namespace portwright::core
