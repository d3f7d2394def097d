#pragma once
// The test pool's work: jobs rebuilt from real blocks, and the check of a submitted share with
// the pool's own hashing.
//
// A real block only becomes a share again if the miner rebuilds its exact coinbase. The pool
// knows how the daemon forms extranonce2 (board b in distribution pass p: the 32-bit value
// (p << 2) | b, little-endian, cut or zero-padded to the extranonce2 size), so it splits each
// block's coinbase where extranonce1 followed by that extranonce2 equals the block's own bytes:
//
//   coinbase  01000000 01 | 00000000 | 00000000...00 ffffffff 4d04ffff001d...   (pass 0, board 0)
//             coinbase1     extranonce2  coinbase2
//
// The input's 32 zero bytes serve pass 0 board 0, the version bytes 01000000 pass 0 board 1, the
// lock time after "ac" pass 43 board 0, and so on. A job aimed at no (pass, board) that fits
// keeps its extranonces where the input begins: a valid job that yields no share.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/real_blocks.hpp"

namespace sim::pool {

using Bytes = std::vector<std::uint8_t>;

// One board in one distribution pass of the daemon.
struct Aim {
  std::uint32_t pass = 0;
  std::uint32_t board = 0;
  friend bool operator==(const Aim &, const Aim &) = default;
};

// The extranonce2 the daemon gives `aim`, `size` bytes long.
[[nodiscard]] Bytes daemon_extranonce2(Aim aim, std::uint32_t size);

struct PoolJob {
  std::string job_id;
  std::uint32_t height = 0; // the block the job was rebuilt from
  Bytes coinbase1;
  Bytes coinbase2;
  std::vector<Hash> merkle_branch;
  Hash prev_hash{}; // header order
  std::uint32_t version = 0;
  std::uint32_t nbits = 0;
  std::uint32_t ntime = 0;
  bool clean_job = true;
  Bytes extranonce1;
  std::uint32_t extranonce2_size = 0;
  // The share difficulty in force when the job was sent.
  double difficulty = 1.0;
  // Whose extranonce2 lands on the block's own bytes, if anyone's.
  std::optional<Aim> aim;
};

// Rebuilds `block` for the given extranonces, aimed at the first of `aims` that fits.
[[nodiscard]] PoolJob rebuild_job(const RealBlock &block, std::string job_id, Bytes extranonce1,
                                  std::uint32_t extranonce2_size, std::span<const Aim> aims);

// Whether some of `aims` fits `block` (rebuild_job would aim at it).
[[nodiscard]] bool fits(const RealBlock &block, const Bytes &extranonce1, std::uint32_t extranonce2_size,
                        std::span<const Aim> aims);

// The nine "mining.notify" params: job id, previous hash with every 4-byte group reversed,
// coinbase1, coinbase2, branches, then version, nbits and ntime as big-endian hexadecimal, clean.
[[nodiscard]] nlohmann::json notify_params(const PoolJob &job);

// The six "mining.submit" params.
struct Submission {
  std::string worker;
  std::string job_id;
  std::string extranonce2;
  std::string ntime;
  std::string nonce;
  std::string version;
};

// Reads the params of a "mining.submit"; the version may be left out (then no bits are rolled).
[[nodiscard]] std::expected<Submission, std::string> read_submission(const nlohmann::json &params);

// The block header that `share` makes of `job`, or why it cannot be made. The submitted version
// replaces the job's bits inside `version_mask` and may set none outside it; ntime may not lie
// before the job's nor more than two hours after it.
[[nodiscard]] std::expected<Header, std::string> share_header(const PoolJob &job, const Submission &share,
                                                              std::uint32_t version_mask);

// The difficulty of a header hash: the difficulty-1 target (0xFFFF << 208) divided by the hash
// read as a number in display order.
[[nodiscard]] double share_difficulty(const Hash &hash);

} // namespace sim::pool
