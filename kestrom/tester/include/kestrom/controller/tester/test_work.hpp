#pragma once
// The chip test's work: one known, mined block header, sent to every board with a work id in
// place of its bytes 4..11, and the check of what the chips return for it.
//
// Cycle c, board b:  work_id = ((c << 3) & 0x3FFFFFFFFFFFFFFF) | (b << 62), tag = its low byte
//   (0x00, 0x08, 0x10, ... on every board alike: board 2, c = 1 gives 0x8000000000000008).
// Job: the test header with version 0x20000000 (bits 13..28 cleared, the chips roll them),
//   work_id little-endian in bytes 4..11, the nonce left out: 76 bytes, sent as 19 words last
//   first in a job frame (0x21) to chip `tag`, register 8.
// Check of a nonce return R on board b: tag = R's job byte & 0xF8 names the job among the board's
//   last four; the header is rebuilt with version 0x20000000 | (R's version bits << 13), the
//   job's work_id and R's nonce bytes; a double SHA-256 with 32 leading zero bits is logged with
//   its difficulty, anything else is dropped without a word.
//
// Log target kestrom::controller::tester::bitmain.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"
#include "kestrom/types/uart_data.hpp"

namespace kestrom::controller::tester {

using miner::bitcoin_bm19::Hash;
using miner::bitcoin_bm19::Header;

inline constexpr std::size_t TEST_BOARDS = 3;
inline constexpr std::size_t WORK_KEPT = 4;

// A mined block header in wire order: version 0x3fffe000, time 0x63dc004f, bits 0x17072720,
// nonce 8d 09 3c 6c.
inline constexpr std::string_view TEST_HEADER_HEX =
    "00e0ff3fdccbf3efb32b4d0af53b3f72fef1795eeca39fda8efb0600000000000000000042224716c3d674c6871a5fb18202a22c66"
    "6f1fc5ab56ce0ff478a1a0e3a9ab104f00dc63202707178d093c6c";

[[nodiscard]] Header test_header();

// One sent job.
struct TestWork {
  std::uint8_t tag = 0;
  std::uint64_t work_id = 0;

  friend bool operator==(const TestWork &, const TestWork &) = default;
};

// TestWork { tag: 8, work_id: 8000000000000008 }, numbers in lowercase hexadecimal.
[[nodiscard]] std::string debug_hex(const TestWork &work);

// Each board's last four jobs, oldest first.
using BoardWork = std::array<std::optional<TestWork>, WORK_KEPT>;
using WorkHistory = std::array<BoardWork, TEST_BOARDS>;

[[nodiscard]] TestWork test_work(std::uint64_t cycle, std::uint32_t board);

// The job frame of `work`.
[[nodiscard]] types::UartData test_job(const TestWork &work);

// Drops the board's oldest job and appends `work`.
void remember_work(BoardWork &jobs, const TestWork &work);

// What a nonce return proves about the work it answers.
struct TestProof {
  Header header{};
  Hash proof{}; // most significant byte first
  std::uint64_t difficulty = 0;
  std::uint32_t nonce = 0; // 0 when the return does not carry exactly 4 bytes
  std::uint8_t chip = 0;   // (nonce >> 18) & 0x7F
  std::uint16_t version_bits = 0;
  bool good_sol = false; // the nonce's top byte is the test block's (0x8d)
};

// The proof of `ret` against `work`; none unless it hashes to 32 leading zero bits.
[[nodiscard]] std::optional<TestProof> prove_test_nonce(const TestWork &work, const types::UartData &ret);

// Finds the job `ret` answers among `board`'s and logs what it proves.
void check_test_solution(const WorkHistory &history, std::uint32_t board, const types::UartData &ret);

} // namespace kestrom::controller::tester
