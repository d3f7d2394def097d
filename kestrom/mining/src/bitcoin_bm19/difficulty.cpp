/*
 * Converts between hashes, compact nBits values, pool difficulties and 8-byte pool targets, all in
 * integer or double arithmetic with no state. Share and hash difficulty divide a fixed numerator
 * by the hash read as a big-endian number, so a smaller hash gives a larger difficulty. Pool
 * difficulties are first rounded up to a whole number, and everything at or below zero, or not a
 * number, is turned away.
 */
#include "kestrom/controller/miner/bitcoin_bm19/difficulty.hpp"

#include <cmath>
#include <limits>

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

constexpr std::uint64_t DIFF1 = 0xFFFF000000000000ULL;
constexpr std::uint32_t MANTISSA = 0x007FFFFF;
constexpr std::uint32_t SIGN = 0x00800000;

} // namespace

std::uint64_t share_difficulty(const Hash &display_hash) {
  std::uint64_t word = 0;
  // Only bytes 4..11 count, read big-endian: a word of 0x0000FFFF00000000 gives DIFF1 / word =
  // 65536.
  for (std::size_t i = 4; i < 12; ++i) {
    word = (word << 8) | display_hash[i];
  }
  // A zero word would divide by zero, so it saturates to the largest difficulty.
  return word == 0 ? std::numeric_limits<std::uint64_t>::max() : DIFF1 / word;
}

double hash_difficulty(const Hash &display_hash) {
  double value = 0.0;
  // Builds the whole 32-byte hash as a big-endian number in a double, which keeps only about 53
  // bits of precision.
  for (const std::uint8_t byte : display_hash) {
    value = value * 256.0 + byte;
  }
  constexpr int DIFF1_SHIFT = 208;
  return value == 0.0 ? std::numeric_limits<double>::infinity() : std::ldexp(65535.0, DIFF1_SHIFT) / value;
}

std::optional<Target> target_from_nbits(std::uint32_t nbits) {
  const std::uint32_t exponent = nbits >> 24;
  std::uint32_t mantissa = nbits & MANTISSA;
  // Exponents 3 and below shift the surplus low mantissa bytes out, e.g. 0x02123456 keeps 0x1234,
  // whose bytes land at powers 0 and 1.
  if (exponent <= 3) {
    mantissa >>= 8 * (3 - exponent);
  }
  // A zero mantissa or a set sign bit gives no target.
  if (mantissa == 0 || (nbits & SIGN) != 0) {
    return std::nullopt;
  }
  // The mantissa's three bytes land at 256^(exponent-3) .. 256^(exponent-1); none may pass 256^31.
  Target target{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const std::uint8_t byte = static_cast<std::uint8_t>(mantissa >> (8 * i));
    const std::int64_t power = exponent <= 3 ? i : static_cast<std::int64_t>(exponent) - 3 + i;
    if (byte == 0) {
      continue;
    }
    if (power > 31) {
      return std::nullopt;
    }
    // The target is big-endian: nbits 0x1d00ffff puts 0xff at powers 26 and 27, that is target[5]
    // and target[4].
    target[31 - static_cast<std::size_t>(power)] = byte;
  }
  return target;
}

std::uint64_t difficulty_ceiling(float difficulty) {
  const double ceiling = std::ceil(static_cast<double>(difficulty));
  // The negated comparison also catches NaN, along with zero and negatives.
  if (!(ceiling > 0.0)) {
    return 0;
  }
  // 2^64 is exact as a double; anything from it up saturates.
  if (ceiling >= 18446744073709551616.0) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(ceiling);
}

std::optional<std::array<std::uint8_t, 8>> pool_target(float difficulty) {
  const std::uint64_t ceiling = difficulty_ceiling(difficulty);
  if (ceiling == 0) {
    return std::nullopt;
  }
  // Difficulty 2.5 rounds up to 3, giving 0x5555000000000000, written out most significant byte
  // first.
  const std::uint64_t target = DIFF1 / ceiling;
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(target >> (8 * (7 - i)));
  }
  return out;
}

// False for NaN as well as for zero and negatives.
bool usable_pool_difficulty(float difficulty) { return difficulty > 0.0F; }

} // namespace kestrom::controller::miner::bitcoin_bm19
