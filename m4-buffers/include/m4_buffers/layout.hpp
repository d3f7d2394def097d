#pragma once
// The memory that Linux shares with the co-processor. The kernel's rpmsg-sdb driver allocates each
// buffer when it is mapped and tells the co-processor its address and length; both ends then name
// the buffers by index.
//
// | index | content                            | size      |
// |-------|------------------------------------|-----------|
// | 0     | control block (ring indexes)       | 4096      |
// | 1 + 2k| transmit ring of board k (0 to 2)  | 4 MiB     |
// | 2 + 2k| receive ring of board k            | 1 MiB     |
//
// Control block: little-endian u32 words, one per board k = 0 to 3, the rest zero. Each word has
// one writer; a ring is empty when its two indexes are equal.
//
// | offset   | word  | writer       | meaning                                 |
// |----------|-------|--------------|-----------------------------------------|
// | 0x00 + 4k| tx_rd | co-processor | next transmit slot it will send         |
// | 0x10 + 4k| tx_wr | Linux        | next transmit slot Linux will fill      |
// | 0x20 + 4k| rx_rd | Linux        | next receive record Linux will take     |
// | 0x30 + 4k| rx_wr | co-processor | next receive record it will fill        |
//
// Transmit slot (128 bytes, 32768 of them): count n as u16 little-endian, then n frame bytes
// (n <= 126); the rest keeps whatever was there. Receive record (16 bytes, 65536 of them): one chip
// return from offset 0; Linux reads bytes 0 to 10.

#include <cstddef>
#include <cstdint>

namespace m4_buffers {

inline constexpr std::size_t CTRL_BLOCK_SIZE = 4096;
inline constexpr std::size_t TX_RING_SIZE = 4 * 1024 * 1024;
inline constexpr std::size_t RX_RING_SIZE = 1024 * 1024;

// Boards whose rings Linux maps; the co-processor serves a fourth one that stays unused.
inline constexpr std::uint32_t MAPPED_BOARDS = 3;
inline constexpr std::int32_t BUFFER_COUNT = 1 + 2 * MAPPED_BOARDS;

[[nodiscard]] constexpr std::int32_t tx_buffer_index(std::uint32_t board) {
  return static_cast<std::int32_t>(1 + 2 * board);
}
[[nodiscard]] constexpr std::int32_t rx_buffer_index(std::uint32_t board) {
  return static_cast<std::int32_t>(2 + 2 * board);
}
[[nodiscard]] constexpr std::size_t buffer_size(std::int32_t index) {
  return index == 0 ? CTRL_BLOCK_SIZE : index % 2 == 1 ? TX_RING_SIZE : RX_RING_SIZE;
}

inline constexpr std::size_t TX_RD = 0x00;
inline constexpr std::size_t TX_WR = 0x10;
inline constexpr std::size_t RX_RD = 0x20;
inline constexpr std::size_t RX_WR = 0x30;

inline constexpr std::size_t SLOT_SIZE = 128;
inline constexpr std::uint32_t TX_MASK = 0x7FFF;
inline constexpr std::size_t MAX_FRAME = SLOT_SIZE - 2;
// A slot is accepted only while at least this many are free.
inline constexpr std::uint32_t TX_SPACE_MASK = 0x7FE0;

inline constexpr std::size_t RECORD_SIZE = 16;
inline constexpr std::uint32_t RX_MASK = 0xFFFF;
inline constexpr std::size_t RECORD_BYTES = 11;

static_assert((TX_MASK + 1) * SLOT_SIZE == TX_RING_SIZE);
static_assert((RX_MASK + 1) * RECORD_SIZE == RX_RING_SIZE);

} // namespace m4_buffers
