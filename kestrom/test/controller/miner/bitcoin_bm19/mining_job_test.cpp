/*
 * Tests the Bitcoin job pieces one at a time: double SHA-256 against known block data, the
 * midstate-caching header hasher against the plain one, and merkle roots. It then checks how a
 * header is built from a pool-style JobTemplate plus an extranonce2, and how each board's
 * extranonce2 and the 8-bit job tag are derived from a job counter. Further tests cover how a
 * header is packed into a chip frame, and how the per-board JobTables map a returned tag back to
 * its job. Expected hashes are written in display order (byte-reversed hex); display() and
 * internal() convert between that order and the internal order.
 */
#include "kestrom/controller/miner/bitcoin_bm19/mining_job.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../../support/bytes.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_frame.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/job_tables.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/sha256d.hpp"
#include "kestrom/types/crc.hpp"

namespace {

using namespace kestrom::controller::miner::bitcoin_bm19;

using Bytes = std::vector<std::uint8_t>;

using kestrom::test_support::unhex;

// Hashes are held in internal byte order. Reversing the by-value copy gives the display order that
// the expected strings use.
std::string display(Hash h) {
  std::reverse(h.begin(), h.end());
  return encode_hex(h);
}

// Copies decoded hex into a fixed-size Header; any bytes past the given text stay zero.
Header header_of(std::string_view text) {
  const Bytes b = unhex(text);
  Header h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// Serialized 80-byte block headers and coinbase transactions, used as known answers.
constexpr std::string_view GENESIS_HEADER =
    "0100000000000000000000000000000000000000000000000000000000000000000000003ba3edfd7a7b12b27ac72c3e67768f617fc81bc3"
    "888a51323a9fb8aa4b1e5e4a29ab5f49ffff001d1dac2b7c";
constexpr std::string_view BLOCK1_HEADER =
    "010000006fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000982051fd1e4ba744bbbe680e1fee14677ba1a3c3"
    "540bf7b1cdb606e857233e0e61bc6649ffff001d01e36299";
constexpr std::string_view GENESIS_COINBASE =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff4d04ffff001d0104455468652054696d"
    "65732030332f4a616e2f32303039204368616e63656c6c6f72206f6e206272696e6b206f66207365636f6e64206261696c6f757420666f72"
    "2062616e6b73ffffffff0100f2052a01000000434104678afdb0fe5548271967f1a67130b7105cd6a828e03909a67962e0ea1f61deb649f6"
    "bc3f4cef38c4f35504e51ec112de5c384df7ba0b8d578a4c702b6bf11d5fac00000000";
constexpr std::string_view BLOCK1_COINBASE =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff0704ffff001d0104ffffffff0100f205"
    "2a0100000043410496b538e853519c726a2c91e61ec11600ae1390813a627c66fb8be7947be63c52da7589379515d4e0a604f8141781e622"
    "94721166bf621e73a82cbf2342c858eeac00000000";

struct HashVector {
  std::string_view input;   // hex
  std::string_view display; // sha256d, byte-reversed
};

TEST(Sha256dTest, KnownAnswers) {
  const HashVector vectors[] = {
      // Block headers: the block hashes.
      {GENESIS_HEADER, "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"},
      {BLOCK1_HEADER, "00000000839a8e6886ab5951d76f411475428afc90947ee320161bbf18eb6048"},
      // Coinbase transactions: their ids, which are the merkle roots of these one-transaction blocks.
      {GENESIS_COINBASE, "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b"},
      {BLOCK1_COINBASE, "0e3e2357e806b6cdb1f70b54c3a3a17b6714ee1f0e68bebb44a74b1efd512098"},
      // sha256d of nothing.
      {"", "56944c5d3f98413ef45cf54545538103cc9f298e0575820ad3591376e2e0f65d"},
  };
  // One hasher serves every vector, so the second call on a header runs with the midstate left by
  // the first: the cold and warm cases.
  HeaderHasher hasher;
  for (const auto &v : vectors) {
    const Bytes input = unhex(v.input);
    EXPECT_EQ(display(sha256d(input)), v.display) << v.input;
    if (input.size() == 80) {
      EXPECT_EQ(display(hasher.sha256d(header_of(v.input))), v.display) << "fast path, cold";
      EXPECT_EQ(display(hasher.sha256d(header_of(v.input))), v.display) << "fast path, warm";
    }
  }
  EXPECT_TRUE(sha256d_self_check());
}

TEST(Sha256dTest, MidstatePathAgreesWithPlain) {
  // The fixed seed keeps the sequence, and so any failing index, reproducible.
  std::mt19937 rng(7);
  HeaderHasher hasher;
  // Few distinct prefixes, so hits, misses and evictions of the midstate cache all happen.
  std::vector<Header> prefixes(12);
  for (auto &p : prefixes) {
    std::generate(p.begin(), p.end(), [&] { return static_cast<std::uint8_t>(rng()); });
  }
  for (int i = 0; i < 2000; ++i) {
    Header h = prefixes[rng() % prefixes.size()];
    // Only bytes 64..79, the second SHA-256 block, change each round. The first 64 bytes come from
    // one of 12 prefixes, the part a midstate covers, so cached states are both reused and
    // replaced.
    for (std::size_t k = 64; k < 80; ++k) {
      h[k] = static_cast<std::uint8_t>(rng());
    }
    ASSERT_EQ(hasher.sha256d(h), sha256d(h)) << i;
  }
}

struct MerkleVector {
  std::string_view coinbase_hash; // display order
  std::vector<std::string_view> branches;
  std::string_view root; // display order
};

// Turns display-order hex into internal order, the inverse of display().
Hash internal(std::string_view display_hex) {
  Bytes b = unhex(display_hex);
  std::reverse(b.begin(), b.end());
  Hash h{};
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// With no branches, the root is the coinbase hash itself. With one branch, the root is sha256d of
// the coinbase hash followed by the branch, both in internal order.
TEST(MerkleTest, KnownRoots) {
  const MerkleVector vectors[] = {
      {"4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b",
       {},
       "4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b"},
      // Block 170: its coinbase and the first payment.
      {"b1fea52486ce0c62bb442b530a3f0132b826c74e473d1f2c220bfa78111c5082",
       {"f4184fc596403b9d638783cf57adfe4c75c605f6356fbc91338530e9831e9e16"},
       "7dac2c5666815c17a3b36427de37bb9d2e2c5ccec3f8633eb91a4205cb4c10ff"},
  };
  for (const auto &v : vectors) {
    std::vector<std::array<std::uint8_t, 32>> branches;
    for (const auto b : v.branches) {
      branches.push_back(internal(b));
    }
    EXPECT_EQ(display(merkle_root(internal(v.coinbase_hash), branches)), v.root);
  }
}

// Genesis as a template. coinbase1 is the first 29 bytes (58 hex digits) and coinbase2 starts at
// byte 37. The 8 bytes between them are supplied again by the 4-byte extranonce1 and a 4-byte
// extranonce2, both of zeros. nbits and ntime are header bytes as they stand.
JobTemplate genesis_template() {
  return JobTemplate{
      .job_id = "gen",
      .prev_hash = Bytes(32, 0x00),
      .coinbase1 = unhex(GENESIS_COINBASE.substr(0, 58)),
      .coinbase2 = unhex(GENESIS_COINBASE.substr(74)),
      .extranonce1 = Bytes(4, 0x00),
      .merkle_branches = {},
      .version = 1,
      .nbits = unhex("ffff001d"),
      .ntime = unhex("29ab5f49"),
      .extranonce2_size = 4,
      .clean_job = true,
  };
}

// With an all-zero extranonce2, the header equals genesis except for the nonce, which the job
// leaves at zero. The username, nonce and version texts stay empty, and the tag is 0.
TEST(MiningJobTest, RebuildsTheGenesisHeader) {
  const MiningJob job = build_mining_job(genesis_template(), Bytes(4, 0x00));
  Bytes expected = unhex(GENESIS_HEADER);
  std::fill(expected.end() - 4, expected.end(), 0x00);
  EXPECT_EQ(job.header, expected);
  EXPECT_EQ(job.username, "");
  EXPECT_EQ(job.job_id, "gen");
  EXPECT_EQ(job.extranonce2, "00000000");
  // The ntime text is the header bytes reversed: 29ab5f49 becomes 495fab29.
  EXPECT_EQ(job.ntime, "495fab29");
  EXPECT_EQ(job.nonce, "");
  EXPECT_EQ(job.version, "");
  EXPECT_EQ(job.tag, 0);
}

TEST(MiningJobTest, LayoutAndTexts) {
  JobTemplate t = genesis_template();
  // Version 0x20000000 is stored little-endian in bytes 0..3 as 00 00 00 20. The ntime bytes land
  // unchanged at 68..71, while the ntime text reverses them to 5f5e1000.
  t.version = 0x20000000;
  t.ntime = unhex("00105e5f");
  t.coinbase1 = unhex("0102");
  t.extranonce1 = unhex("aa");
  t.coinbase2 = unhex("0304");

  const MiningJob a = build_mining_job(t, unhex("05000000"));
  EXPECT_EQ(Bytes(a.header.begin(), a.header.begin() + 4), unhex("00000020"));
  EXPECT_EQ(Bytes(a.header.begin() + 68, a.header.begin() + 72), unhex("00105e5f"));
  EXPECT_EQ(a.ntime, "5f5e1000");
  EXPECT_EQ(a.extranonce2, "05000000");
  // No branches: the coinbase hash is the root.
  EXPECT_EQ(Bytes(a.header.begin() + 36, a.header.begin() + 68), [] {
    // The coinbase is coinbase1, extranonce1, extranonce2 and coinbase2 in that order: 0102, aa,
    // 05000000, 0304.
    const Hash h = sha256d(unhex("0102aa050000000304"));
    return Bytes(h.begin(), h.end());
  }());

  // An empty extranonce2 drops out of the coinbase and leaves the text empty.
  const MiningJob empty = build_mining_job(t, {});
  EXPECT_EQ(empty.extranonce2, "");
  const Hash h = sha256d(unhex("0102aa0304"));
  EXPECT_EQ(Bytes(empty.header.begin() + 36, empty.header.begin() + 68), Bytes(h.begin(), h.end()));

  // Jobs of two extranonce2 values differ in that text and the merkle root only.
  const MiningJob b = build_mining_job(t, unhex("06000000"));
  // Only the merkle root, bytes 36..67, may differ. Version, prev_hash and the trailing ntime,
  // nbits and nonce stay the same.
  for (std::size_t i = 0; i < a.header.size(); ++i) {
    EXPECT_EQ(a.header[i] == b.header[i], i < 36 || i >= 68) << i;
  }
  // Copying a's header and extranonce2 into b must make b equal to a, so no other field depends on
  // extranonce2.
  MiningJob b_as_a = b;
  b_as_a.extranonce2 = a.extranonce2;
  b_as_a.header = a.header;
  EXPECT_EQ(b_as_a, a);

  // The header is a plain concatenation, so a 28-byte prev_hash yields 76 bytes instead of 80.
  t.prev_hash.resize(28);
  EXPECT_EQ(build_mining_job(t, {}).header.size(), 76U);
}

TEST(WorkTest, ExtranonceAndTag) {
  struct Case {
    std::uint32_t counter, board, size;
    std::string_view extranonce2;
    std::uint8_t tag;
  };
  // extranonce2 is (counter << 2 | board & 3) written little-endian in size bytes. For example,
  // counter 5 with board 2 gives 0x16, written 16000000, and counter 0x1234 in 2 bytes gives
  // 0x48d0, written d048. The tag is counter * 8 truncated to a byte: counter 5 gives 0x28 and
  // counter 32 wraps to 0x00.
  const Case cases[] = {
      {5, 0, 4, "14000000", 0x28},
      {5, 2, 4, "16000000", 0x28},
      {1, 1, 8, "0500000000000000", 0x08},
      {0x1234, 0, 2, "d048", 0xA0},
      {7, 1, 0, "", 0x38},
      {32, 0, 4, "80000000", 0x00},
      {0xFFFFFFFF, 0, 4, "fcffffff", 0xF8},
      {0xFFFFFFFF, 3, 4, "ffffffff", 0xF8},
      // Only the low two bits of the board count.
      {0, 5, 4, "01000000", 0x00},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(encode_hex(board_extranonce2(c.counter, c.board, c.size)), c.extranonce2) << c.counter << "/" << c.board;
    EXPECT_EQ(job_tag(c.counter), c.tag) << c.counter;
  }
}

TEST(WorkTest, JobFrames) {
  // Each byte holds its own index, so every output position shows which input byte landed there.
  Bytes counting(80);
  for (std::size_t i = 0; i < counting.size(); ++i) {
    counting[i] = static_cast<std::uint8_t>(i);
  }
  // job_frame_data reverses the order of the 4-byte words but keeps the byte order inside each
  // word. The first word out is input bytes 76..79 and the last is bytes 0..3.
  const Bytes data = job_frame_data(counting);
  ASSERT_EQ(data.size(), 80U);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), unhex("4c4d4e4f48494a4b"));
  EXPECT_EQ(Bytes(data.end() - 4, data.end()), unhex("00010203"));

  MiningJob job;
  job.header = counting;
  job.tag = 0x08;
  // The frame is 6 leading bytes, the 80 data bytes and 2 check bytes, 88 in all. Byte 3 is the
  // length without the first two bytes (0x56 = 86), and byte 4 is the job tag.
  const auto frame = job_frame(job);
  EXPECT_EQ(Bytes(frame.frame.begin(), frame.frame.begin() + 6), unhex("55aa21560808"));
  EXPECT_EQ(Bytes(frame.frame.begin() + 6, frame.frame.end() - 2), data);
  EXPECT_EQ(Bytes(frame.frame.end() - 2, frame.frame.end()), unhex("f126"));
  EXPECT_EQ(frame.frame.size(), 88U);

  // The genesis block's header, nonce zero, tag 0.
  MiningJob genesis = build_mining_job(genesis_template(), Bytes(4, 0x00));
  // Reversing the words puts the zero nonce word first and the version word last.
  EXPECT_EQ(encode_hex(job_frame(genesis).frame),
            "55aa2156000800000000ffff001d29ab5f494b1e5e4a3a9fb8aa888a51327fc81bc367768f617ac72c3e7a7b12b23ba3edfd000000"
            "000000000000000000000000000000000000000000000000000000000001000000f513");

  // A header whose length is not a multiple of four loses its tail.
  EXPECT_EQ(job_frame_data(unhex("0001020304050607080a")), unhex("0405060700010203"));
  // A 76-byte header gives an 84-byte frame, so byte 3 becomes 82 = 0x52.
  job.header.resize(76);
  EXPECT_EQ(job_frame(job).frame[3], 0x52);

  // The debug text shows the board index, the tag in hex, and each header byte in uppercase hex.
  EXPECT_EQ(job_frame_debug_text(0, 0x08, unhex("0000001dab")), "hb[0] tag: 08; header: [00, 00, 00, 1D, AB]");
}

// A job carrying only a tag and an id, which is enough for the tables to file and find it.
MiningJob job_tagged(std::uint8_t tag, std::string id) {
  MiningJob job;
  job.job_id = std::move(id);
  job.tag = tag;
  return job;
}

// store() puts the newest job at the back of a board's list and pushes older ones toward the
// front. After three stores, slots 13..15 are filled and the rest stay empty.
TEST(JobTablesTest, StoreRotateFind) {
  JobTables tables;
  for (std::uint32_t pass = 0; pass < 3; ++pass) {
    JobTables::store(tables.current[1], job_tagged(job_tag(pass), fmt::format("p{}", pass)));
  }
  const auto &list = tables.current[1];
  EXPECT_TRUE(std::all_of(list.begin(), list.begin() + 13, [](const auto &slot) { return !slot; }));
  EXPECT_EQ(list[13]->job_id, "p0");
  EXPECT_EQ(list[15]->job_id, "p2");

  // find(board, tag) looks the tag up in that board's list; pass 1's tag is 1 * 8 = 0x08. Boards 0
  // and 3 hold nothing, and tag 0x18 (pass 3) has not been stored yet.
  const auto found = tables.find(1, 0x08);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->job->job_id, "p1");
  EXPECT_EQ(found->generation, Generation::Current);
  EXPECT_FALSE(tables.find(0, 0x08));
  EXPECT_FALSE(tables.find(3, 0x08));
  EXPECT_FALSE(tables.find(1, 0x18));

  for (std::uint32_t pass = 3; pass < 17; ++pass) {
    JobTables::store(tables.current[1], job_tagged(job_tag(pass), fmt::format("p{}", pass)));
  }
  // 17 passes: the first job is gone, the list still holds 16.
  EXPECT_EQ(tables.current[1].front()->job_id, "p1");
  // Tag 0x00 belonged only to p0. Pass 16 gives 16 * 8 = 128 = 0x80, so no later job carries it.
  EXPECT_FALSE(tables.find(1, 0x00));

  // rotate() moves the current lists into the previous generation and leaves the current ones
  // empty.
  tables.rotate();
  EXPECT_TRUE(std::all_of(tables.current[1].begin(), tables.current[1].end(), [](const auto &s) { return !s; }));
  EXPECT_EQ(tables.find(1, 0x08)->generation, Generation::Previous);
  // A tag in both generations is taken from the current one.
  JobTables::store(tables.current[1], job_tagged(0x08, "new"));
  EXPECT_EQ(tables.find(1, 0x08)->job->job_id, "new");
  EXPECT_EQ(tables.find(1, 0x08)->generation, Generation::Current);
  // A second clean job drops what was previous.
  tables.rotate();
  tables.rotate();
  EXPECT_FALSE(tables.find(1, 0x08));
}

} // namespace
