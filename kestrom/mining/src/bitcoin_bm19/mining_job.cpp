/*
 * Builds the block header a chip mines on from a pool job template and an extranonce2. The
 * coinbase is assembled and double-hashed, then folded through the merkle branches into the root.
 * The header is then laid out field by field. The job also keeps hex texts of extranonce2 and
 * ntime for reporting the share.
 */
#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"

#include <algorithm>

#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

Hash merkle_root(const Hash &coinbase_hash, std::span<const std::array<std::uint8_t, 32>> branches) {
  Hash h = coinbase_hash;
  std::array<std::uint8_t, 64> node{};
  // Each branch is hashed to the right of the running hash; with no branches the root is the
  // coinbase hash itself.
  for (const auto &branch : branches) {
    std::copy(h.begin(), h.end(), node.begin());
    std::copy(branch.begin(), branch.end(), node.begin() + 32);
    h = sha256d(node);
  }
  return h;
}

MiningJob build_mining_job(const JobTemplate &tmpl, std::span<const std::uint8_t> extranonce2) {
  std::vector<std::uint8_t> coinbase;
  coinbase.reserve(tmpl.coinbase1.size() + tmpl.extranonce1.size() + extranonce2.size() + tmpl.coinbase2.size());
  // The coinbase is coinbase1, extranonce1, extranonce2 and coinbase2 in that order, and any
  // change of order changes the root.
  for (std::span<const std::uint8_t> part :
       {std::span<const std::uint8_t>(tmpl.coinbase1), std::span<const std::uint8_t>(tmpl.extranonce1), extranonce2,
        std::span<const std::uint8_t>(tmpl.coinbase2)}) {
    coinbase.insert(coinbase.end(), part.begin(), part.end());
  }
  const Hash root = merkle_root(sha256d(coinbase), tmpl.merkle_branches);

  MiningJob job;
  job.job_id = tmpl.job_id;
  job.extranonce2 = encode_hex(extranonce2);
  // The stored ntime text is the template's bytes reversed.
  const std::vector<std::uint8_t> ntime_be(tmpl.ntime.rbegin(), tmpl.ntime.rend());
  job.ntime = encode_hex(ntime_be);

  auto &h = job.header;
  h.reserve(4 + tmpl.prev_hash.size() + root.size() + tmpl.ntime.size() + tmpl.nbits.size() + 4);
  for (int shift = 0; shift < 32; shift += 8) {
    // Version goes in little-endian, lowest byte first.
    h.push_back(static_cast<std::uint8_t>(tmpl.version >> shift));
  }
  h.insert(h.end(), tmpl.prev_hash.begin(), tmpl.prev_hash.end());
  h.insert(h.end(), root.begin(), root.end());
  h.insert(h.end(), tmpl.ntime.begin(), tmpl.ntime.end());
  h.insert(h.end(), tmpl.nbits.begin(), tmpl.nbits.end());
  // Four zero bytes end the header; with a 32-byte prev_hash and 4-byte ntime and nbits it is 80
  // bytes long.
  h.insert(h.end(), 4, 0x00);
  return job;
}

} // namespace kestrom::controller::miner::bitcoin_bm19
