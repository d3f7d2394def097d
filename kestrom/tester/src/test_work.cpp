/*
 * Builds the test jobs sent to each board and checks the nonces that chips return for them.
 * test_work packs a cycle count and a board number into a work id whose low byte is the job tag.
 * test_job writes that id and a fixed version into a copy of the test header and turns it into a
 * WORK frame. remember_work keeps each board's recent jobs. check_test_solution finds the job by
 * the tag in a return, rebuilds the header with the returned nonce and version bits, and logs the
 * double-SHA-256 result when its first four bytes are zero.
 */
#include "kestrom/controller/tester/test_work.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrom/controller/miner/bitcoin_bm19/difficulty.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "log.hpp"

namespace kestrom::controller::tester {
namespace {

namespace bm19 = miner::bitcoin_bm19;

// Clears bits 62 and 63, which test_work fills with the board number.
constexpr std::uint64_t WORK_ID_MASK = 0x3FFFFFFFFFFFFFFF;
constexpr std::uint32_t TEST_VERSION = 0x20000000;
constexpr int ROLL_SHIFT = 13;
constexpr std::uint8_t TAG_MASK = 0xF8;
constexpr std::uint8_t TEST_REGISTER = 0x08;
constexpr std::uint8_t TEST_NONCE_TOP = 0x8D;
constexpr std::size_t JOB_BYTES = 76;

// Least significant byte first: value 0x20000000 at offset 0 gives bytes 00 00 00 20.
void put_le32(Header &header, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Fills header bytes 4..11, least significant byte first.
void put_work_id(Header &header, std::uint64_t work_id) {
  for (std::size_t i = 0; i < 8; ++i) {
    header[4 + i] = static_cast<std::uint8_t>(work_id >> (8 * i));
  }
}

// The nonce as a big-endian number; 0 when the return does not carry exactly 4 bytes.
std::uint32_t return_nonce(const types::UartData &ret) {
  if (ret.data.size() != 4) {
    return 0;
  }
  return static_cast<std::uint32_t>(ret.data[0]) << 24 | static_cast<std::uint32_t>(ret.data[1]) << 16 |
         static_cast<std::uint32_t>(ret.data[2]) << 8 | ret.data[3];
}

// Takes bits 18..24 of the nonce; nonce 0x008C0000 gives chip 0x23.
std::uint8_t finder_chip(std::uint32_t nonce) { return static_cast<std::uint8_t>((nonce >> 18) & 0x7F); }

} // namespace

Header test_header() {
  const auto bytes = bm19::decode_hex(TEST_HEADER_HEX);
  Header header{};
  std::copy_n(bytes->begin(), header.size(), header.begin());
  return header;
}

std::string debug_hex(const TestWork &work) {
  return fmt::format("TestWork {{ tag: {:x}, work_id: {:x} }}", work.tag, work.work_id);
}

TestWork test_work(std::uint64_t cycle, std::uint32_t board) {
  // Cycle 5 on board 1: 5 << 3 is 0x28 and 1 << 62 is 0x4000000000000000, so the id is
  // 0x4000000000000028 and the tag is 0x28. The tag's low three bits are always zero, which agrees
  // with TAG_MASK on returns, and the tag repeats every 32 cycles. Only the board's low two bits
  // survive the shift.
  const std::uint64_t work_id = ((cycle << 3) & WORK_ID_MASK) | (std::uint64_t{board} << 62);
  return {static_cast<std::uint8_t>(work_id), work_id};
}

types::UartData test_job(const TestWork &work) {
  Header header = test_header();
  put_le32(header, 0, TEST_VERSION);
  put_work_id(header, work.work_id);
  std::vector<std::uint8_t> data;
  data.reserve(JOB_BYTES);
  // The 76 bytes go out as 19 four-byte words, last word first, with each word's bytes in header
  // order; header bytes 76..79 are not sent.
  for (std::size_t word = JOB_BYTES / 4; word-- > 0;) {
    data.insert(data.end(), header.begin() + 4 * word, header.begin() + 4 * word + 4);
  }
  return types::UartData::create(types::ChipCmd::WORK, work.tag, TEST_REGISTER, std::move(data));
}

void remember_work(BoardWork &jobs, const TestWork &work) {
  // Drops the oldest entry at the front and puts the newest at the back, so the history stays in
  // send order.
  std::shift_left(jobs.begin(), jobs.end(), 1);
  jobs.back() = work;
}

std::optional<TestProof> prove_test_nonce(const TestWork &work, const types::UartData &ret) {
  TestProof p;
  p.nonce = return_nonce(ret);
  p.chip = finder_chip(p.nonce);
  p.version_bits = ret.version;
  p.header = test_header();
  // Rolled version bits start at bit 13: version 0x0003 gives 0x20000000 | 0x6000 = 0x20006000.
  put_le32(p.header, 0, TEST_VERSION | (std::uint32_t{ret.version} << ROLL_SHIFT));
  put_work_id(p.header, work.work_id);
  // The nonce bytes as received; a return of another length is verified with nonce 0.
  for (std::size_t i = 0; i < 4; ++i) {
    p.header[76 + i] = static_cast<std::uint8_t>(p.nonce >> (24 - 8 * i));
  }
  const Hash hash = bm19::sha256d(p.header);
  // The hash is byte-reversed so it reads as a big-endian number; a zero first four bytes means
  // the value is below 2^224.
  std::reverse_copy(hash.begin(), hash.end(), p.proof.begin());
  if (!std::all_of(p.proof.begin(), p.proof.begin() + 4, [](std::uint8_t b) { return b == 0; })) {
    return std::nullopt;
  }
  // Saturates instead of dividing by zero when the 64 bits after the zero word are zero too.
  p.difficulty = bm19::share_difficulty(p.proof);
  // good_sol looks only at the first data byte of the return, not at the hash.
  p.good_sol = !ret.data.empty() && ret.data[0] == TEST_NONCE_TOP;
  return p;
}

void check_test_solution(const WorkHistory &history, std::uint32_t board, const types::UartData &ret) {
  // Clears the low three bits, which the tag never uses, leaving the tag as test_work made it.
  const std::uint8_t tag = ret.addr & TAG_MASK;
  const BoardWork *jobs = board < history.size() ? &history[board] : nullptr;
  const std::optional<TestWork> *found = nullptr;
  if (jobs != nullptr) {
    // The first matching entry wins, which is the oldest because remember_work appends at the
    // back.
    const auto it = std::find_if(jobs->begin(), jobs->end(),
                                 [tag](const std::optional<TestWork> &w) { return w && w->tag == tag; });
    found = it != jobs->end() ? &*it : nullptr;
  }
  if (found == nullptr) {
    // A board outside the history, or a tag with no recorded job, ends here at error level.
    log->error("[hb {}] Got sol: {}", board, types::debug_hex(ret));
    return;
  }
  const TestWork &work = **found;
  log->warn("[hb {}][cid {:03}] Got sol: {}, work: {}", board, finder_chip(return_nonce(ret)), types::debug_hex(ret),
            debug_hex(work));
  const auto proof = prove_test_nonce(work, ret);
  // A hash without a zero first word stops after the warning line, and no proof is logged.
  if (!proof) {
    return;
  }
  log->info("[hb {}] good_sol: {}; header: {}", board, proof->good_sol ? "true " : "false",
            bm19::encode_hex(proof->header));
  log->info("[hb {}][tag_g {:02x}][cid: {:02x}] nonce proof: {}; diff: {:8}; nonce: 0x{:08x}; version 0x{:04x}", board,
            tag, proof->chip, bm19::encode_hex(proof->proof), proof->difficulty, proof->nonce, proof->version_bits);
}

} // namespace kestrom::controller::tester
