/*
 * Turns a nonce reported by a chip into a checked share. decode_nonce_return unpacks the UART
 * reply, rebuild_header splices its nonce and rolled version bits into the job's header, and
 * prove_header double-SHA-256 hashes that header. The proof is rejected unless the reversed hash
 * starts with four zero bytes. decide_share then compares the proof's difficulty with the pool's
 * and checks the rolled version against the pool's mask. share_params formats the stratum
 * submission, and the two log helpers render the same data as text.
 */
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "kestrom/controller/miner/bitcoin_bm19/difficulty.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

using miner_utils::api::MinerError;

// Offset of the nonce in the header: the bytes before it come from the job, and the nonce fills
// the four after it.
constexpr std::size_t NONCE_AT = 76;

// Little-endian: bytes 01 02 03 04 give 0x04030201.
std::uint32_t read_le32(const std::uint8_t *p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Shared by both prove_header overloads, so the hash function is the only difference between them.
// The hash is reversed into display order before testing, so the check on its first four bytes
// requires 32 leading zero bits. Both difficulty fields are filled from the reversed hash only
// after that check passes.
template <typename HashFn>
std::expected<Proof, MinerError> prove_with(std::span<const std::uint8_t> job_header, const NonceReturn &ret,
                                            std::uint32_t shift, HashFn &&hash) {
  const std::uint32_t rolled = rolled_version(ret.version_bits, shift);
  const auto header = rebuild_header(job_header, ret.bytes, rolled);
  if (!header) {
    return std::unexpected(MinerError(MinerError::Kind::BadSolutionError));
  }
  Proof proof{.share_difficulty = 0, .rolled_version = rolled, .hash = hash(*header)};
  std::reverse(proof.hash.begin(), proof.hash.end());
  if (proof.hash[0] != 0 || proof.hash[1] != 0 || proof.hash[2] != 0 || proof.hash[3] != 0) {
    return std::unexpected(MinerError(MinerError::Kind::BadSolutionError));
  }
  proof.share_difficulty = share_difficulty(proof.hash);
  proof.difficulty = hash_difficulty(proof.hash);
  return proof;
}

} // namespace

NonceReturn decode_nonce_return(const types::UartData &ret) {
  NonceReturn out;
  // A reply of any other length leaves bytes untouched, and the fields below are still derived
  // from them.
  if (ret.data.size() == out.bytes.size()) {
    std::copy(ret.data.begin(), ret.data.end(), out.bytes.begin());
  }
  // The nonce is read big-endian here, unlike the little-endian read in share_params: bytes 01 02
  // 03 04 give 0x01020304 here but are submitted as "04030201".
  out.nonce = (std::uint32_t{out.bytes[0]} << 24) | (std::uint32_t{out.bytes[1]} << 16) |
              (std::uint32_t{out.bytes[2]} << 8) | out.bytes[3];
  // Bits 18 to 24 of the nonce: 0x01020304 >> 18 is 0x40, and masking keeps 0x40.
  out.chip_id = (out.nonce >> 18) & 0x7F;
  // The address byte is split: its upper five bits go to tag_g and its lower three to tag_j.
  out.tag_g = static_cast<std::uint8_t>(ret.addr & 0xF8);
  out.tag_j = static_cast<std::uint8_t>(ret.addr & 0x07);
  out.version_bits = ret.version;
  return out;
}

std::optional<Header> rebuild_header(std::span<const std::uint8_t> job_header, const std::array<std::uint8_t, 4> &nonce,
                                     std::uint32_t rolled) {
  // Only the first 76 bytes of job_header are used; anything after them is ignored.
  if (job_header.size() < NONCE_AT) {
    return std::nullopt;
  }
  Header header{};
  std::copy_n(job_header.begin(), NONCE_AT, header.begin());
  std::copy(nonce.begin(), nonce.end(), header.begin() + NONCE_AT);
  // The rolled bits are ORed into the job's version, so bits already set in the job stay set, and
  // the result is written back little-endian over bytes 0..3.
  const std::uint32_t version = read_le32(header.data()) | rolled;
  for (std::size_t i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(version >> (8 * i));
  }
  return header;
}

std::expected<Proof, MinerError> prove_header(std::span<const std::uint8_t> job_header, const NonceReturn &ret,
                                              std::uint32_t shift, HeaderHasher &hasher) {
  return prove_with(job_header, ret, shift, [&](const Header &h) { return hasher.sha256d(h); });
}

std::expected<Proof, MinerError> prove_header(std::span<const std::uint8_t> job_header, const NonceReturn &ret,
                                              std::uint32_t shift) {
  return prove_with(job_header, ret, shift, [](const Header &h) { return sha256d(h); });
}

ShareDecision decide_share(const Proof &proof, float pool_difficulty, std::uint32_t version_mask) {
  // Written negated so that a NaN difficulty also counts as below the pool's.
  if (!(proof.difficulty >= static_cast<double>(pool_difficulty))) {
    return ShareDecision::BelowPoolDifficulty;
  }
  // Any rolled bit outside the pool's mask blocks submission; this is checked only after the
  // difficulty passes.
  if ((proof.rolled_version & ~version_mask) != 0) {
    return ShareDecision::OutsideVersionMask;
  }
  return ShareDecision::Submit;
}

// The nonce is submitted as the little-endian reading of the chip's four bytes and the version as
// the full rolled value, each as eight lowercase hex digits.
stratum::SubmitParams share_params(const MiningJob &job, const NonceReturn &ret, const Proof &proof) {
  return stratum::SubmitParams{
      .username = job.username,
      .job_id = job.job_id,
      .extranonce2 = job.extranonce2,
      .ntime = job.ntime,
      .nonce = fmt::format("{:08x}", read_le32(ret.bytes.data())),
      .version = fmt::format("{:08x}", proof.rolled_version),
  };
}

std::string proof_log_text(std::uint32_t board, const NonceReturn &ret, const Proof &proof) {
  return fmt::format(
      "[hb {}][tag_g {:02x}][cid: {:02x}] nonce proof: {}; diff: {:8}; nonce: 0x{:08x}; version 0x{:04x}", board,
      ret.tag_g, ret.chip_id, encode_hex(proof.hash), proof.share_difficulty, ret.nonce, ret.version_bits);
}

// Carries tag_j, which proof_log_text leaves out, and puts the nonce before the difficulty.
std::string share_log_text(std::uint32_t board, const NonceReturn &ret, const Proof &proof) {
  return fmt::format("[hb {}][tag_g {:02x}][tag_j {:02x}][cid: {:02x}] nonce: 0x{:08x}; difficulty: {:8}; sha256d "
                     "proof: {}; version 0x{:04x}",
                     board, ret.tag_g, ret.tag_j, ret.chip_id, ret.nonce, proof.share_difficulty,
                     encode_hex(proof.hash), ret.version_bits);
}

} // namespace kestrom::controller::miner::bitcoin_bm19
