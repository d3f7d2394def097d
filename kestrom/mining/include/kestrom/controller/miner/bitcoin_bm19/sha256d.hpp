#pragma once
// Double SHA-256 (FIPS 180-4) of coinbases, merkle nodes and block headers. Digests are in the
// order the hash function delivers them; block explorers show block hashes byte-reversed.
//
// Two paths, which must agree:
//   sha256d(bytes)            plain, any length.
//   HeaderHasher::sha256d(h)  80-byte headers; keeps the state after the first 64 bytes (the
//                             midstate) of the last few headers it saw, so a header whose first
//                             64 bytes (version, previous hash, most of the merkle root) match one
//                             of them costs two compressions instead of three.
// sha256d_self_check() compares them on known block headers; run it once before trusting the
// fast one.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrom::controller::miner::bitcoin_bm19 {

using Hash = std::array<std::uint8_t, 32>;
using Header = std::array<std::uint8_t, 80>;

[[nodiscard]] Hash sha256d(std::span<const std::uint8_t> bytes);

class HeaderHasher {
public:
  HeaderHasher();
  ~HeaderHasher();
  HeaderHasher(HeaderHasher &&) noexcept;
  HeaderHasher &operator=(HeaderHasher &&) noexcept;

  [[nodiscard]] Hash sha256d(const Header &header);

private:
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// True when both paths give the known hashes of real block headers, from a cold and a warm cache.
[[nodiscard]] bool sha256d_self_check();

} // namespace kestrom::controller::miner::bitcoin_bm19
