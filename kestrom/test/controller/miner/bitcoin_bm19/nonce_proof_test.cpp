/*
 * Checks the path from a chip's four-byte nonce return to a pool share. decode_nonce_return splits
 * the return into nonce, chip id and tags. rebuild_header and rolled_version put the nonce and the
 * shifted version bits into the job's 80-byte header. prove_header hashes that header and rates
 * the hash, and decide_share and share_params turn the proof into a submission. The difficulty and
 * target helpers are checked against fixed vectors, and two real block headers go through notify
 * parsing, job building and proving, so every stage must agree on byte order.
 */
#include "kestrom/controller/miner/bitcoin_bm19/nonce_proof.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../../support/bytes.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/difficulty.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_frame.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/notify.hpp"

namespace {

using namespace kestrom::controller::miner::bitcoin_bm19;
using kestrom::types::UartData;
using miner_utils::api::MinerError;

using Bytes = std::vector<std::uint8_t>;

// Expected wherever a difficulty saturates: a hash with no set bit to divide by, or a pool
// difficulty too large for 64 bits.
constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

using kestrom::test_support::unhex;

// Copies the hex bytes in the order written, so the Hash holds display order; any bytes the text
// does not reach stay zero.
Hash display_hash(std::string_view text) {
  const Bytes b = unhex(text);
  Hash h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Wraps raw return bytes with the address byte the tags come from and the chip's version bits, as
// a UART frame carries them.
UartData nonce_return(std::string_view data, std::uint8_t addr, std::uint16_t version_bits) {
  UartData u;
  u.data = unhex(data);
  u.addr = addr;
  u.version = version_bits;
  return u;
}

TEST(NonceReturnTest, Decodes) {
  // Address 0x9B splits into tag_g 0x98, with its low two bits cleared, and tag_j 0x03, which is
  // those two bits.
  const NonceReturn r = decode_nonce_return(nonce_return("1a2b3c4d", 0x9B, 0x1234));
  EXPECT_EQ(r.bytes, (std::array<std::uint8_t, 4>{0x1a, 0x2b, 0x3c, 0x4d}));
  EXPECT_EQ(r.nonce, 0x1a2b3c4dU);
  // The chip id is seven bits starting at bit 18 of the big-endian nonce: 0x1a2b3c4d >> 18 is
  // 0x68A, which masks to 0x0A.
  EXPECT_EQ(r.chip_id, (0x1a2b3c4dU >> 18) & 0x7F);
  EXPECT_EQ(r.tag_g, 0x98);
  EXPECT_EQ(r.tag_j, 0x03);
  EXPECT_EQ(r.version_bits, 0x1234);
  // 0x1dac2b7c >> 18 is 0x76B, whose low seven bits give 107; 0xfffc0000 sets all seven.
  EXPECT_EQ(decode_nonce_return(nonce_return("1dac2b7c", 0, 0)).chip_id, 107U);
  EXPECT_EQ(decode_nonce_return(nonce_return("fffc0000", 0, 0)).chip_id, 0x7FU);
  // Anything but four bytes reads as nonce 0.
  for (const auto data : {"", "1a2b3c", "1a2b3c4d5e"}) {
    const NonceReturn bad = decode_nonce_return(nonce_return(data, 0x08, 0));
    EXPECT_EQ(bad.nonce, 0U) << data;
    EXPECT_EQ(bad.chip_id, 0U);
    EXPECT_EQ(bad.bytes, (std::array<std::uint8_t, 4>{}));
  }
}

TEST(NonceProofTest, RebuildsHeader) {
  // The chip's version bits are shifted left by the given count: 0x1234 << 13 is 0x02468000. A
  // count of 32 leaves them unshifted, and bits pushed past bit 31 are lost, so 0xFFFF shifted by
  // 31 keeps only the top bit.
  EXPECT_EQ(rolled_version(0x1234, 13), 0x02468000U);
  EXPECT_EQ(rolled_version(0x1234, 32), 0x1234U);
  EXPECT_EQ(rolled_version(0xFFFF, 31), 0x80000000U);

  // An 80-byte job whose first four bytes hold version 0x20000000 little-endian, with filler
  // everywhere else.
  Bytes job(80, 0xEE);
  job[0] = 0x00;
  job[1] = 0x00;
  job[2] = 0x00;
  job[3] = 0x20;
  const auto h = rebuild_header(job, {0x1a, 0x2b, 0x3c, 0x4d}, 0x02468000);
  ASSERT_TRUE(h);
  // The rolled bits are ORed into the version: 0x20000000 | 0x02468000 is 0x22468000, written back
  // little-endian as 00804622.
  EXPECT_EQ(Bytes(h->begin(), h->begin() + 4), unhex("00804622"));
  EXPECT_EQ(Bytes(h->begin() + 4, h->begin() + 76), Bytes(72, 0xEE));
  // The nonce goes in exactly as the chip returned it, with no reordering.
  EXPECT_EQ(Bytes(h->begin() + 76, h->end()), unhex("1a2b3c4d"));
  // Longer headers are cut to 76 bytes before the nonce; shorter ones cannot take it.
  job.resize(84, 0xEE);
  EXPECT_EQ(rebuild_header(job, {0x1a, 0x2b, 0x3c, 0x4d}, 0x02468000), h);
  job.resize(75);
  EXPECT_FALSE(rebuild_header(job, {}, 0));
}

// A hash with the whole share difficulty it must rate.
struct DifficultyVector {
  std::string_view hash; // display order
  std::uint64_t difficulty;
};

TEST(DifficultyTest, ShareDifficulty) {
  // The difficulty is the difficulty-1 target divided by the hash, truncated. A hash equal to that
  // target rates exactly 1, one just above it rounds down to 0, and a hash 0xFFFF times smaller
  // rates 0xFFFF.
  const DifficultyVector vectors[] = {
      {"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", 2536},
      {"00000000839a8e6886ab5951d76f411475428afc90947ee320161bbf18eb6048", 1},
      {"00000000ffff0000000000000000000000000000000000000000000000000000", 1},
      {"00000000ffff0000000000010000000000000000000000000000000000000000", 0},
      {"0000000000010000000000000000000000000000000000000000000000000000", 0xFFFF},
      {"0000000000000000000000010000000000000000000000000000000000000000", 0xFFFF000000000000},
      // 96 zero bits: nothing to divide by; it meets every difficulty.
      {"000000000000000000000000ffffffffffffffffffffffffffffffffffffffff", MAX64},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(share_difficulty(display_hash(v.hash)), v.difficulty) << v.hash;
  }
}

// Unrounded, as the pool checks a share: a fractional pool difficulty needs the fraction.
TEST(DifficultyTest, HashDifficulty) {
  struct Vector {
    std::string_view hash; // display order
    double difficulty;
  };
  // 0xffff / 0xa000 is 65535/40960, and 0xffff / 0xaaaa is exactly 1.5.
  const Vector vectors[] = {
      {"00000000ffff0000000000000000000000000000000000000000000000000000", 1.0},
      {"00000000a0000000000000000000000000000000000000000000000000000000", 65535.0 / 40960.0},
      {"00000000aaaa0000000000000000000000000000000000000000000000000000", 1.5},
      {"000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", 2536.4263},
  };
  for (const auto &v : vectors) {
    EXPECT_NEAR(hash_difficulty(display_hash(v.hash)), v.difficulty, 1e-4) << v.hash;
  }
  // A zero hash leaves nothing to divide by and rates infinite.
  EXPECT_EQ(hash_difficulty(Hash{}), std::numeric_limits<double>::infinity());
}

// An nbits word and the 32-byte target it expands to.
struct TargetVector {
  std::uint32_t nbits;
  std::string_view target; // big-endian, leading zeros left out; "" for none
};

TEST(DifficultyTest, TargetFromNbits) {
  // The top byte gives the target's length in bytes and the low three bytes its leading bytes:
  // 0x04123456 is 12 34 56 followed by one zero byte, while 0x01123456 keeps only 0x12. A zero
  // mantissa, a mantissa cut down to zero, the 0x800000 sign bit, or more than 32 significant
  // bytes yields no target. 0x21003456 still fits because its top mantissa byte is zero.
  const TargetVector vectors[] = {
      {0x1d00ffff, "ffff0000000000000000000000000000000000000000000000000000"},
      {0x1b0404cb, "0404cb000000000000000000000000000000000000000000000000"},
      {0x01123456, "12"},
      {0x02123456, "1234"},
      {0x03123456, "123456"},
      {0x04123456, "12345600"},
      {0x05009234, "92340000"},
      {0x20123456, "1234560000000000000000000000000000000000000000000000000000000000"},
      {0x21003456, "3456000000000000000000000000000000000000000000000000000000000000"},
      // Zero, negative, or past 256 bits: no target.
      {0x00000000, ""},
      {0x00123456, ""},
      {0x01003456, ""},
      {0x04000000, ""},
      {0x04923456, ""},
      {0x01fedcba, ""},
      {0x21123456, ""},
      {0xff123456, ""},
  };
  for (const auto &v : vectors) {
    const auto target = target_from_nbits(v.nbits);
    if (v.target.empty()) {
      EXPECT_FALSE(target) << std::hex << v.nbits;
      continue;
    }
    ASSERT_TRUE(target) << std::hex << v.nbits;
    // Left-pads the expected bytes with zeros to the 32-byte width of the target.
    Bytes expected(32 - v.target.size() / 2, 0x00);
    const Bytes tail = unhex(v.target);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(Bytes(target->begin(), target->end()), expected) << std::hex << v.nbits;
  }
}

TEST(DifficultyTest, PoolDifficulty) {
  struct Case {
    float difficulty;
    std::uint64_t ceiling;
    std::string_view target; // "" for none
  };
  // The ceiling rounds the pool difficulty up to a whole number: at least 1 for any positive
  // value, 0 for zero, negative or NaN, and MAX64 once it saturates. The 8-byte target is
  // 0xffff000000000000 divided by that ceiling, so 1.5 rounds to 2 and gives 7fff800000000000.
  const Case cases[] = {
      {65536.0F, 65536, "0000ffff00000000"},
      {1.5F, 2, "7fff800000000000"},
      {1.0F, 1, "ffff000000000000"},
      {0.001F, 1, "ffff000000000000"},
      {0.0F, 0, ""},
      {-3.5F, 0, ""},
      {std::nanf(""), 0, ""},
      {3e38F, MAX64, "0000000000000000"},
      {std::numeric_limits<float>::infinity(), MAX64, "0000000000000000"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(difficulty_ceiling(c.difficulty), c.ceiling) << c.difficulty;
    const auto target = pool_target(c.difficulty);
    // The target prints as its eight bytes in hex, and a missing target as empty text.
    EXPECT_EQ(target ? encode_hex(*target) : "", c.target) << c.difficulty;
    // A pool difficulty is usable only when it is positive and its ceiling is nonzero.
    EXPECT_EQ(usable_pool_difficulty(c.difficulty), c.ceiling != 0 && c.difficulty > 0) << c.difficulty;
  }
}

// One real block through the whole path: its fields as a pool would notify them (its coinbase
// split around eight zero bytes for the extranonces), the job of counter 0 on board 0, and the
// chip's return of the block's nonce.
struct BlockVector {
  std::string_view header;   // as hashed, nonce included
  std::string_view coinbase; // the block's only transaction
  std::string_view hash;     // display order
  std::uint64_t difficulty;
  // The chip id that the block's nonce decodes to.
  std::uint32_t chip_id;
};

// Reverses each four-byte word and drops any trailing partial word, giving the form a notify sends
// prev_hash in; for offset i the reverse iterators run from b[i + 3] down to b[i].
std::string word_swapped(const Bytes &b) {
  Bytes out;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    out.insert(out.end(), b.rbegin() + static_cast<std::ptrdiff_t>(b.size() - i - 4),
               b.rbegin() + static_cast<std::ptrdiff_t>(b.size() - i));
  }
  return encode_hex(out);
}

// Reads the four little-endian header bytes at offset at and prints them big-endian, the way a
// notify writes version (0), nbits (72) and ntime (68) and a share writes the nonce (76).
std::string be_hex(const Bytes &header, std::size_t at) {
  return encode_hex(Bytes(header.rbegin() + static_cast<std::ptrdiff_t>(header.size() - at - 4),
                          header.rbegin() + static_cast<std::ptrdiff_t>(header.size() - at)));
}

void check_block(const BlockVector &v) {
  SCOPED_TRACE(v.hash);
  const Bytes header = unhex(v.header);
  // The coinbase hex is split at characters 58 and 74, which leaves out the 16 zero digits that
  // the extranonces refill. With no merkle branches, the coinbase hash is the merkle root.
  const nlohmann::json params =
      nlohmann::json::array({"job", word_swapped(Bytes(header.begin() + 4, header.begin() + 36)),
                             v.coinbase.substr(0, 58), v.coinbase.substr(74), nlohmann::json::array(),
                             be_hex(header, 0), be_hex(header, 72), be_hex(header, 68), true});
  // Guards the split: the left-out range must be the eight zero bytes, or the rebuilt merkle root
  // would differ from the block's.
  ASSERT_EQ(v.coinbase.substr(58, 16), "0000000000000000");
  // A four-byte zero extranonce1 plus a four-byte extranonce2 fills exactly the eight bytes that
  // were taken out.
  const auto tmpl = parse_notify_work(params, "00000000", 4);
  ASSERT_TRUE(tmpl) << debug(tmpl.error());

  MiningJob job = build_mining_job(*tmpl, board_extranonce2(0, 0, tmpl->extranonce2_size));
  job.tag = job_tag(0);
  // The built job must match the block header byte for byte up to the nonce, which the job leaves
  // zero for the chip to fill.
  EXPECT_EQ(Bytes(job.header.begin(), job.header.begin() + 76), Bytes(header.begin(), header.begin() + 76));
  EXPECT_EQ(Bytes(job.header.begin() + 76, job.header.end()), Bytes(4, 0x00));

  // Feeds the block's own nonce bytes back as if a chip had found them, at address 0 and with no
  // version bits.
  const NonceReturn ret =
      decode_nonce_return(nonce_return(encode_hex(Bytes(header.begin() + 76, header.end())), 0x00, 0));
  EXPECT_EQ(ret.chip_id, v.chip_id);
  HeaderHasher hasher;
  // Proving with and without a reusable HeaderHasher must give the same hash and difficulty.
  const auto plain = prove_header(job.header, ret, 13);
  const auto fast = prove_header(job.header, ret, 13, hasher);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(fast);
  // The proof's hash is kept in display order, so it prints as the block hash.
  EXPECT_EQ(encode_hex(plain->hash), v.hash);
  EXPECT_EQ(plain->share_difficulty, v.difficulty);
  // No version bits were returned, so nothing is rolled into the version.
  EXPECT_EQ(plain->rolled_version, 0U);
  EXPECT_EQ(fast->hash, plain->hash);
  EXPECT_EQ(fast->share_difficulty, plain->share_difficulty);

  // The block meets pool difficulty 1 without rolling, so it is submitted.
  EXPECT_EQ(decide_share(*plain, 1.0F, 0x1fffe000), ShareDecision::Submit);
  const stratum::SubmitParams share = share_params(job, ret, *plain);
  EXPECT_EQ(share.username, "");
  EXPECT_EQ(share.job_id, "job");
  EXPECT_EQ(share.extranonce2, "00000000");
  EXPECT_EQ(share.ntime, be_hex(header, 68));
  // The share carries ntime and the nonce in the same big-endian text the notify used.
  EXPECT_EQ(share.nonce, be_hex(header, 76));
  EXPECT_EQ(share.version, "00000000");
}

TEST(NonceProofTest, RealBlocksEndToEnd) {
  check_block(
      {"0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f61"
       "7fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c",
       "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d01044554"
       "68652054696d65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e6420"
       "6261696c6f757420666f722062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6"
       "a828e03909a67962e0ea1f61deb649f6bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000",
       "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f", 2536, 107});
  check_block(
      {"010000006fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000982051fd1e4ba744bbbe680e1fee1467"
       "7ba1a3c3540bf7b1cdb606e857233e0e61bc6649ffff001d01e36299",
       "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0704ffff001d0104ffff"
       "ffff0100f2052a0100000043410496b538e853519c726a2c91e61ec11600ae1390813a627c66fb8be7947be63c52da75893795"
       "15d4e0a604f8141781e62294721166bf621e73a82cbf2342c858eeac00000000",
       "00000000839a8e6886ab5951d76f411475428afc90947ee320161bbf18eb6048", 1, 120});
}

// The header of the first end-to-end block with its nonce zeroed, as a job handed to a chip.
const Bytes GENESIS_JOB =
    unhex("0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b2"
          "7ac72c3e67768f617fc81bc3888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d00000000");

TEST(NonceProofTest, Rejections) {
  // Each rejection here must be the BadSolutionError kind, not some other failure.
  const auto is_bad = [](const auto &r) { return !r && r.error() == MinerError(MinerError::Kind::BadSolutionError); };
  // One bit off in the nonce, or version bits the block did not have: no 32 zero bits.
  EXPECT_TRUE(is_bad(prove_header(GENESIS_JOB, decode_nonce_return(nonce_return("1dac2b7d", 0, 0)), 13)));
  // Version bits 1 roll to 0x2000, which changes the version, so the hash no longer has the needed
  // zero bits.
  EXPECT_TRUE(is_bad(prove_header(GENESIS_JOB, decode_nonce_return(nonce_return("1dac2b7c", 0, 1)), 13)));
  // A malformed job too short for the nonce is rejected, not read past its end.
  EXPECT_TRUE(is_bad(prove_header(Bytes(GENESIS_JOB.begin(), GENESIS_JOB.begin() + 75),
                                  decode_nonce_return(nonce_return("1dac2b7c", 0, 0)), 13)));
}

// A share of the chip test's work whose hash rates 1.96: whole, its difficulty is 1, yet a pool
// asking for 1.5 takes it.
TEST(NonceProofTest, AFractionalPoolDifficultyTakesTheSharesThatMeetIt) {
  // An 80-byte header whose last four bytes are the returned nonce fa0547d7.
  const Bytes header = unhex("000000200000000000000040f53b3f72fef1795eeca39fda8efb06000000000000000000"
                             "42224716c3d674c6871a5fb18202a22c666f1fc5ab56ce0ff478a1a0e3a9ab104f00dc63"
                             "20270717fa0547d7");
  const auto proof = prove_header(header, decode_nonce_return(nonce_return("fa0547d7", 0x00, 0)), 13);
  ASSERT_TRUE(proof);
  // The whole difficulty truncates the unrounded one down to 1.
  EXPECT_EQ(proof->share_difficulty, 1U);
  EXPECT_EQ(decide_share(*proof, 1.5F, 0x1fffe000), ShareDecision::Submit);
  // A pool difficulty of 1.96F is above this share's unrounded difficulty, so the same proof is
  // held back.
  EXPECT_EQ(decide_share(*proof, 1.96F, 0x1fffe000), ShareDecision::BelowPoolDifficulty);
}

TEST(NonceProofTest, SubmitDecision) {
  // Builds a proof with a zero hash whose whole difficulty is the truncation of its unrounded one.
  const auto proof = [](double difficulty, std::uint32_t rolled) {
    return Proof{.share_difficulty = static_cast<std::uint64_t>(difficulty),
                 .difficulty = difficulty,
                 .rolled_version = rolled,
                 .hash = {}};
  };
  const float nan = std::nanf("");
  struct Case {
    Proof proof;
    float pool;
    std::uint32_t mask;
    ShareDecision decision;
  };
  // A share is submitted when its unrounded difficulty reaches the pool's and its rolled bits lie
  // inside the mask. An infinite difficulty meets even 3e38F while 1.8e19 does not, and a NaN pool
  // difficulty accepts nothing. 0x02468000 lies within bits 13 to 28 of 0x1fffe000, while
  // 0x20000000 is bit 29.
  const Case cases[] = {
      {proof(2536, 0), 2536.0F, 0x1fffe000, ShareDecision::Submit},
      {proof(2535, 0), 2536.0F, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      {proof(1, 0), 1.0F, 0x1fffe000, ShareDecision::Submit},
      {proof(0, 0), 1.0F, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      // A fractional pool difficulty: the unrounded difficulty decides, not the whole one.
      {proof(1.7, 0), 1.5F, 0x1fffe000, ShareDecision::Submit},
      {proof(1.5, 0), 1.5F, 0x1fffe000, ShareDecision::Submit},
      {proof(1.4, 0), 1.5F, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      {proof(1.9, 0), 2.0F, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      {proof(1.8e19, 0), 1e19F, 0x1fffe000, ShareDecision::Submit},
      {proof(std::numeric_limits<double>::infinity(), 0), 3e38F, 0x1fffe000, ShareDecision::Submit},
      {proof(1.8e19, 0), 3e38F, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      {proof(5000, 0), nan, 0x1fffe000, ShareDecision::BelowPoolDifficulty},
      {proof(5000, 0x02468000), 1.0F, 0x1fffe000, ShareDecision::Submit},
      // Rolled bits the pool's mask does not cover: the pool would rebuild another header.
      {proof(5000, 0x1234), 1.0F, 0x00000000, ShareDecision::OutsideVersionMask},
      {proof(5000, 0x20000000), 1.0F, 0x1fffe000, ShareDecision::OutsideVersionMask},
      {proof(5000, 0), 1.0F, 0x00000000, ShareDecision::Submit},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(decide_share(c.proof, c.pool, c.mask), c.decision) << c.proof.share_difficulty << " " << c.pool;
  }
  // A chip counts from 128 upward, judged on the low 32 bits: 2^32 + 5 reads as 5 and 2^32 + 128
  // as 128.
  EXPECT_FALSE(counts_for_chip(127));
  EXPECT_TRUE(counts_for_chip(128));
  EXPECT_FALSE(counts_for_chip((std::uint64_t{1} << 32) + 5)); // the low 32 bits decide
  EXPECT_TRUE(counts_for_chip((std::uint64_t{1} << 32) + 128));
}

TEST(NonceProofTest, ShareTextsAndLogLines) {
  MiningJob job;
  job.job_id = "4f";
  job.extranonce2 = "05000000";
  job.ntime = "5f5e1000";
  const NonceReturn ret = decode_nonce_return(nonce_return("1a2b3c4d", 0x9B, 0x1234));
  // The rolled version is 0x02468000, from the chip's 0x1234 shifted by 13; only the hash's last
  // byte is set.
  Proof proof{.share_difficulty = 2536, .rolled_version = rolled_version(0x1234, 13), .hash = {}};
  proof.hash[31] = 0xAB;
  const stratum::SubmitParams share = share_params(job, ret, proof);
  // The nonce text reverses the returned bytes, so 1a2b3c4d becomes 4d3c2b1a, and the version is
  // the rolled value in eight hex digits.
  EXPECT_EQ(share, (stratum::SubmitParams{.username = "",
                                          .job_id = "4f",
                                          .extranonce2 = "05000000",
                                          .ntime = "5f5e1000",
                                          .nonce = "4d3c2b1a",
                                          .version = "02468000"}));
  const std::string hash_text = std::string(62, '0') + "ab";
  // Both log lines print the first argument after hb, then tag_g and chip id 0a in hex, the
  // difficulty right-aligned in eight columns, the hash in stored order, and the chip's unrolled
  // version bits.
  EXPECT_EQ(proof_log_text(2, ret, proof), "[hb 2][tag_g 98][cid: 0a] nonce proof: " + hash_text +
                                               "; diff:     2536; nonce: 0x1a2b3c4d; version 0x1234");
  EXPECT_EQ(share_log_text(2, ret, proof), "[hb 2][tag_g 98][tag_j 03][cid: 0a] nonce: 0x1a2b3c4d; difficulty:     "
                                           "2536; sha256d proof: " +
                                               hash_text + "; version 0x1234");
}

} // namespace
