#pragma once
// What one distribution pass gives each active board: its extranonce2, the pass's tag, and the
// job frame that carries the header to the chips.
//
// Job frame (88 bytes for an 80-byte header), CRC-16/CCITT-FALSE over bytes 2..85, high first:
//
//   byte   0-1    2     3     4     5     6-85                       86-87
//          55 AA  21    56    tag   08    header words, last first   CRC-16
//
//   data offset  0      4      8      12               44                 76
//   header       nonce  nbits  ntime  merkle root      previous hash      version
//                (76)   (72)   (68)   (words 64..36)   (words 32..4)      (0)
//
// Each 4-byte word keeps its byte order; a header tail of 1-3 bytes is left out.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"
#include "kestrom/types/uart_data.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// The chip register a job frame addresses.
inline constexpr std::uint8_t JOB_REGISTER = 0x08;

// (job_counter * 8) mod 256: 0, 8, ..., 248, then 0 again after 32 passes.
[[nodiscard]] constexpr std::uint8_t job_tag(std::uint32_t job_counter) {
  return static_cast<std::uint8_t>(job_counter << 3);
}

// ((job_counter << 2) | (board & 3)) as 4 bytes little-endian, cut to `size` bytes or followed
// by zeros up to it: counter 5, board 2, size 4 -> 16 00 00 00.
[[nodiscard]] std::vector<std::uint8_t> board_extranonce2(std::uint32_t job_counter, std::uint32_t board,
                                                          std::uint32_t size);

// The header's 4-byte words from last to first.
[[nodiscard]] std::vector<std::uint8_t> job_frame_data(std::span<const std::uint8_t> header);

// The WORK frame of `job`, with its tag as the chip byte.
[[nodiscard]] types::UartData job_frame(const MiningJob &job);

// hb[0] tag: 08; header: [00, 00, 00, 00, 1D, ...]  (tag and bytes in upper-case hex)
[[nodiscard]] std::string job_frame_debug_text(std::uint32_t board, std::uint8_t tag,
                                               std::span<const std::uint8_t> data);

} // namespace kestrom::controller::miner::bitcoin_bm19
