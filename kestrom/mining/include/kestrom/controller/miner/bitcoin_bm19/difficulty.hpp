#pragma once
// Difficulty and targets, with difficulty 1 = target 0x00000000FFFF0000...0000.
//
//   share_difficulty(hash)  0xFFFF000000000000 / (bytes 4..11 of the display-order hash, big-
//                           endian): the genesis block's hash 000000000019d668... rates 2536.
//   target_from_nbits(n)    the compact form: mantissa (low 23 bits) * 256^(exponent - 3), as a
//                           256-bit big-endian number: 1d00ffff -> 00000000ffff0000...00.
//   pool_target(d)          the pool's target for the log: 0xFFFF000000000000 / ceil(d), eight
//                           bytes big-endian: 65536 -> 00 00 ff ff 00 00 00 00.

#include <array>
#include <cstdint>
#include <optional>

#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

using Target = std::array<std::uint8_t, 32>;

// Bytes 4..11 all zero (96 or more leading zero bits, beyond any network target) rate as the
// largest number, which meets every pool difficulty.
[[nodiscard]] std::uint64_t share_difficulty(const Hash &display_hash);

// The hash's difficulty unrounded, as a pool checks it: the difficulty-1 target (0xFFFF << 208)
// divided by the whole hash read as a number. 0x00000000a0000000... rates 1.6; a zero hash
// infinity.
[[nodiscard]] double hash_difficulty(const Hash &display_hash);

// None for a negative (sign bit 0x00800000 with a mantissa), zero or over-256-bit target.
[[nodiscard]] std::optional<Target> target_from_nbits(std::uint32_t nbits);

// The ceiling as a u64, saturating: negative and not-a-number give 0, too large the largest u64.
[[nodiscard]] std::uint64_t difficulty_ceiling(float difficulty);

// None when the ceiling is 0: there is no target for it.
[[nodiscard]] std::optional<std::array<std::uint8_t, 8>> pool_target(float difficulty);

// Above zero and a number. Zero, a negative value or not-a-number would turn every proven nonce
// into a share, so such a difficulty is not taken.
[[nodiscard]] bool usable_pool_difficulty(float difficulty);

} // namespace kestrom::controller::miner::bitcoin_bm19
