#pragma once
// The shared-data-buffer channel: Linux's driver tells the firmware where each shared buffer is ("init",
// "deinit", one map or unmap message per buffer). "init" and "deinit" act at once; map and unmap messages
// wait for the main loop, which parses them with treatSDBEvent.
//
// Map: "MB", id as 2 hex digits, "A", address as 8 lowercase hex digits, "L", length likewise (22 chars).
// Unmap: "UB", id as 2 hex digits.

#include <cstddef>
#include <cstdint>

#include "portwright_core/rpmsg_channels.hpp"

namespace portwright::core {

inline constexpr std::uint8_t SDB_BUFFER_COUNT = 16;
inline constexpr std::size_t SDB_MESSAGE_SIZE = 100;

// One mapped buffer; addr 0 means not mapped. The masks index 16-byte records and 128-byte slots.
struct SdbBuffer {
  std::uint32_t addr;
  std::uint32_t len;
  std::uint32_t rec_mask;
  std::uint32_t slot_mask;
};

// Entry 0 of the table (SharedState::sdb_buffers) is the control block; board hbid's transmit ring is entry
// 1 + 2 hbid, its receive ring 2 + 2 hbid.
inline constexpr std::uint8_t CONTROL_BLOCK_ID = 0;
[[nodiscard]] constexpr std::uint8_t tx_buffer_id(std::uint8_t hbid) { return static_cast<std::uint8_t>(1 + 2 * hbid); }
[[nodiscard]] constexpr std::uint8_t rx_buffer_id(std::uint8_t hbid) { return static_cast<std::uint8_t>(2 + 2 * hbid); }

void sdb_rx_callback(SdbChannel &channel);

// Map and unmap messages waiting for the loop.
[[nodiscard]] std::uint8_t sdb_pending();

// Parses the oldest waiting map or unmap message and applies it.
void treatSDBEvent();

void sdb_reset();

} // namespace portwright::core
