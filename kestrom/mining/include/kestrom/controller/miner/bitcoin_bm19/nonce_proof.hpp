#pragma once
// Proving a nonce that a chip returned, and what a share of it carries.
//
// A nonce return (the board link's UartData):
//   data           the 4 nonce bytes as the chip sent them; they go to header bytes 76..79
//   addr           the job byte: tag_g = addr & 0xF8 finds the job, tag_j = addr & 0x07 is logged
//   version        the chip's rolled version bits
//   nonce          data read big-endian (0 unless data is 4 bytes); chip id = (nonce >> 18) & 0x7F
//
// The proof: the job's header with the nonce bytes and version | (version bits << shift) in
// its first word, double SHA-256, byte-reversed; it must start with 32 zero bits. Its share
// difficulty then decides whether it goes to the pool.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"
#include "kestrom/types/uart_data.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "stratum/messages.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

struct NonceReturn {
  std::array<std::uint8_t, 4> bytes{}; // zeros unless the return held exactly 4
  std::uint32_t nonce = 0;
  std::uint32_t chip_id = 0;
  std::uint8_t tag_g = 0;
  std::uint8_t tag_j = 0;
  std::uint16_t version_bits = 0;
};

[[nodiscard]] NonceReturn decode_nonce_return(const types::UartData &ret);

struct Proof {
  std::uint64_t share_difficulty = 0; // whole, for the log lines and the chips' counts
  double difficulty = 0.0;            // unrounded: what the pool checks (hash_difficulty)
  std::uint32_t rolled_version = 0;   // the version bits the chip changed, in place
  Hash hash{};                        // display order: a share starts with four zero bytes
};

// version_bits << (shift mod 32); a mask of 0 has shift 32, which leaves the bits unshifted.
[[nodiscard]] constexpr std::uint32_t rolled_version(std::uint16_t version_bits, std::uint32_t shift) {
  return std::uint32_t{version_bits} << (shift % 32);
}

// Bytes 0..75 of the job's header, then the nonce bytes; `rolled` OR-ed into the version word.
// None for a header shorter than 76 bytes (malformed pool work).
[[nodiscard]] std::optional<Header> rebuild_header(std::span<const std::uint8_t> job_header,
                                                   const std::array<std::uint8_t, 4> &nonce, std::uint32_t rolled);

// The proof of `ret` against a job's header, with the pool's version-rolling shift; fails with
// BadSolutionError when the header cannot take a nonce or the hash lacks 32 leading zero bits.
// The hasher is the fast path; the overload without it hashes plainly.
[[nodiscard]] std::expected<Proof, miner_utils::api::MinerError> prove_header(std::span<const std::uint8_t> job_header,
                                                                              const NonceReturn &ret,
                                                                              std::uint32_t shift,
                                                                              HeaderHasher &hasher);
[[nodiscard]] std::expected<Proof, miner_utils::api::MinerError>
prove_header(std::span<const std::uint8_t> job_header, const NonceReturn &ret, std::uint32_t shift);

// Whether a proven nonce counts in its chip's nonce statistics: the low 32 bits of its share
// difficulty are 128 or more (2^32 + 5 counts as 5).
[[nodiscard]] constexpr bool counts_for_chip(std::uint64_t share_difficulty) {
  return static_cast<std::uint32_t>(share_difficulty) >= 128;
}

enum class ShareDecision : std::uint8_t {
  Submit,
  BelowPoolDifficulty, // also when either difficulty is not a number
  OutsideVersionMask,  // the chip rolled bits the pool does not let change: it would reject it
};

// The unrounded share difficulty must reach the pool difficulty (at 1.5 a hash of difficulty 1.7
// is a share, though its whole difficulty is 1), and the rolled bits must lie inside the pool's
// mask.
[[nodiscard]] ShareDecision decide_share(const Proof &proof, float pool_difficulty, std::uint32_t version_mask);

// The job's six texts with the nonce (the nonce bytes reversed: 1a 2b 3c 4d -> "4d3c2b1a") and
// the rolled version ("%08x": bits 0x1234 at shift 13 -> "02468000").
[[nodiscard]] stratum::SubmitParams share_params(const MiningJob &job, const NonceReturn &ret, const Proof &proof);

// [hb 0][tag_g 08][cid: 6b] nonce proof: 0000...; diff:     2536; nonce: 0x1dac2b7c; version 0x0000
[[nodiscard]] std::string proof_log_text(std::uint32_t board, const NonceReturn &ret, const Proof &proof);
// [hb 0][tag_g 08][tag_j 00][cid: 6b] nonce: 0x1dac2b7c; difficulty:     2536; sha256d proof: 0000...; version 0x0000
[[nodiscard]] std::string share_log_text(std::uint32_t board, const NonceReturn &ret, const Proof &proof);

} // namespace kestrom::controller::miner::bitcoin_bm19
