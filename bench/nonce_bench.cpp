// Cost of verifying one returned nonce (header rebuild, double SHA-256, share difficulty), on
// the plain hashing path and on the midstate path, hit and miss; the mining loop's whole
// handle_nonce from a chip return to the share on the pool channel; and, beside them, the double
// SHA-256 of an 80-byte header alone: with a cached midstate, and three references without one
// (EVP fetching the digest on every call, EVP with the digest fetched once and its context kept,
// and the low-level calls). The midstate's saving is the warm midstate against the two fair
// references; the per-call fetch costs more than the hashing itself.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
// The low-level SHA-256 calls are deprecated in OpenSSL 3 but still shipped; the midstate uses them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "common/log.hpp"
#include "common/spawn.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_handling.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/work_distribution.hpp"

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

Header job_header() {
  Header header{};
  std::copy(JOB.begin(), JOB.end(), header.begin());
  return header;
}

// The header's double SHA-256 from the midstate of its first 64 bytes (a warm cache).
void BM_MidstateDoubleSha256(benchmark::State &state) {
  const Header header = job_header();
  HeaderHasher hasher;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hasher.sha256d(header));
  }
}
BENCHMARK(BM_MidstateDoubleSha256);

// EVP_Digest twice over the whole header: each call fetches the digest implementation anew.
void BM_PlainDoubleSha256(benchmark::State &state) {
  const Header header = job_header();
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  for (auto _ : state) {
    EVP_Digest(header.data(), header.size(), first.data(), nullptr, EVP_sha256(), nullptr);
    EVP_Digest(first.data(), first.size(), second.data(), nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_PlainDoubleSha256);

// EVP with the digest fetched once and one context reused: what EVP costs without the fetch.
void BM_PrefetchedEvpDoubleSha256(benchmark::State &state) {
  const Header header = job_header();
  const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx) {
    state.SkipWithError("no SHA-256 digest");
    return;
  }
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), header.data(), header.size());
    EVP_DigestFinal_ex(ctx.get(), first.data(), &size);
    EVP_DigestInit_ex2(ctx.get(), md.get(), nullptr);
    EVP_DigestUpdate(ctx.get(), first.data(), first.size());
    EVP_DigestFinal_ex(ctx.get(), second.data(), &size);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_PrefetchedEvpDoubleSha256);

// The low-level calls the midstate path uses (SHA256_Init, _Update, _Final), twice: no provider
// lookup, no context. (The one-shot SHA256() fetches the digest on every call in OpenSSL 3.)
void BM_LowLevelDoubleSha256(benchmark::State &state) {
  const Header header = job_header();
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  for (auto _ : state) {
    SHA256_CTX ctx{};
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, header.data(), header.size());
    SHA256_Final(first.data(), &ctx);
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, first.data(), first.size());
    SHA256_Final(second.data(), &ctx);
    benchmark::DoNotOptimize(second);
  }
}
BENCHMARK(BM_LowLevelDoubleSha256);

// The genesis block as the pool's notify; its first pass puts board 0's job at tag 0.
nlohmann::json genesis_notify() {
  return nlohmann::json::array(
      {"gen", std::string(64, '0'), "0100000001" + std::string(48, '0'),
       "ffffffff4d04ffff001d0104455468652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e"
       "6b206f66207365636f6e64206261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271"
       "967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf1"
       "1d5fac00000000",
       nlohmann::json::array(), "00000001", "1d00ffff", "495fab29", true});
}

// One share per iteration: tag lookup, proof, pool difficulty, the FoundSolution queued for the
// pool client (taken off again), the board's share recorded. Log lines are switched off: the
// console is not what is measured.
void BM_HandleNonce(benchmark::State &state) {
  namespace asio = boost::asio;
  using kestrom::controller::HbSlot;
  using kestrom::controller::MinerController;
  common::logger("kestrom::controller::miner::bitcoin_bm19")->set_level(spdlog::level::off);
  asio::io_context io;
  asio::thread_pool blocking(1);
  miner_utils::data::StoreServices services;
  auto store = std::make_shared<miner_utils::data::MinerData>(std::move(services), miner_utils::config::HwConfig{},
                                                              nullptr, nullptr, miner_utils::data::NetworkInfo{});
  (*store->boards.try_write())->at(0) = store->init_board_stats(0, 126, 4, 1.0F);
  auto ctrl = std::make_shared<MinerController>(kestrom::controller::identifier::ControllerParts{nullptr, store},
                                                platform::Platform{}, blocking.get_executor());
  **ctrl->hb_slots->try_write() = {HbSlot{1, 0, 125}, HbSlot{}, HbSlot{}};
  (*ctrl->version_mask->try_write())->emplace(kestrom::controller::VersionMask{0x1fffe000, 13});
  auto [pool_tx, pool_rx] = stratum::stratum_channel();
  (*ctrl->stratum_tx->try_write())->emplace(std::move(pool_tx));

  auto body = [&]() -> asio::awaitable<void> {
    const auto tmpl = parse_notify_work(genesis_notify(), "00000000", 4).value();
    JobTables jobs;
    std::uint32_t job_counter = 0;
    co_await distribute_work(ctrl, job_counter, tmpl, jobs.current);
    kestrom::types::UartData ret;
    ret.data = {0x1d, 0xac, 0x2b, 0x7c};
    ret.chipid = 0x35;
    NonceContext context;
    for (auto _ : state) {
      co_await handle_nonce(ctrl, 0, ret, jobs, context);
      benchmark::DoNotOptimize(pool_rx.try_recv());
    }
  };
  common::spawn(io.get_executor(), {"bench", "handle nonce"}, body());
  io.run();
  blocking.join();
}
BENCHMARK(BM_HandleNonce);

} // namespace
