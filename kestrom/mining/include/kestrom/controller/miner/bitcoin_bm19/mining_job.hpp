#pragma once
// One board's unit of chip work, built from the current pool job and an extranonce2.
//
//   coinbase    = coinbase1 | extranonce1 | extranonce2 | coinbase2
//   merkle root = h <- sha256d(coinbase); for each branch b: h <- sha256d(h | b)
//   header      = version (LE) | prev_hash | merkle root | ntime | nbits | 00 00 00 00
//
// Nothing is padded, cut or length-checked: a template field of another length shifts what
// follows it and changes the header length.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

// The first six fields are a share's submission texts, in SubmitParams order; the job is never
// changed once stored, lookups copy it.
struct MiningJob {
  std::string username;             // left empty: the pool client puts its own name there
  std::string job_id;               // the pool's, as received
  std::string extranonce2;          // lower-case hex of the extranonce2 bytes
  std::string ntime;                // lower-case hex in the notification's (big-endian) order
  std::string nonce;                // filled in for a share
  std::string version;              // filled in for a share
  std::vector<std::uint8_t> header; // 80 bytes for a well-formed template, nonce zero
  std::uint8_t tag = 0;             // stamped when the job is sent to a board

  friend bool operator==(const MiningJob &, const MiningJob &) = default;
};

// The root from the coinbase's hash and the branches in order; digests in hash-function order.
[[nodiscard]] Hash merkle_root(const Hash &coinbase_hash, std::span<const std::array<std::uint8_t, 32>> branches);

// Never fails.
[[nodiscard]] MiningJob build_mining_job(const JobTemplate &tmpl, std::span<const std::uint8_t> extranonce2);

} // namespace kestrom::controller::miner::bitcoin_bm19
