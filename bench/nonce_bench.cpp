// Cost of verifying one returned nonce (header rebuild, double SHA-256, share difficulty), on
// the plain hashing path and on the midstate path, hit and miss.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"

namespace {

using namespace kestrom::controller::miner::bitcoin_bm19;

// The genesis block's header with a zero nonce, as a job holds it, and the chip's return of its nonce.
const std::vector<std::uint8_t> JOB =
    decode_hex("0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67"
               "768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d00000000")
        .value();

NonceReturn genesis_return(std::uint16_t version_bits) {
  return NonceReturn{.bytes = {0x1d, 0xac, 0x2b, 0x7c},
                     .nonce = 0x1dac2b7c,
                     .chip_id = 107,
                     .tag_g = 0,
                     .tag_j = 0,
                     .version_bits = version_bits};
}

void BM_VerifyNoncePlain(benchmark::State &state) {
  const NonceReturn ret = genesis_return(0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(prove_header(JOB, ret, 13));
  }
}
BENCHMARK(BM_VerifyNoncePlain);

// Nonces of the same job and version: the midstate of the first 64 bytes is reused.
void BM_VerifyNonceMidstateHit(benchmark::State &state) {
  const NonceReturn ret = genesis_return(0);
  HeaderHasher hasher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prove_header(JOB, ret, 13, hasher));
  }
}
BENCHMARK(BM_VerifyNonceMidstateHit);

// Every nonce with version bits the cache has not kept: a midstate computed each time. These
// proofs fail the zero-bit test, which costs the same hashing.
void BM_VerifyNonceMidstateMiss(benchmark::State &state) {
  HeaderHasher hasher;
  std::uint16_t bits = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prove_header(JOB, genesis_return(bits), 13, hasher));
    bits = static_cast<std::uint16_t>((bits + 1) % 64);
  }
}
BENCHMARK(BM_VerifyNonceMidstateMiss);

// The same miss pattern on the plain path, for comparison.
void BM_VerifyNoncePlainVaryingVersion(benchmark::State &state) {
  std::uint16_t bits = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(prove_header(JOB, genesis_return(bits), 13));
    bits = static_cast<std::uint16_t>((bits + 1) % 64);
  }
}
BENCHMARK(BM_VerifyNoncePlainVaryingVersion);

} // namespace
