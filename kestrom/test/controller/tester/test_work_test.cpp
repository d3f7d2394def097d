/*
 * Checks the tester's test work: how a cycle and a board number become a work id and tag, the job
 * frame built from the test header, the proof of a returned nonce, and how check_test_solution
 * finds the job in a per-board history and logs the outcome. Each history test first stores jobs
 * with remember_work, then reads back what was logged at each level through a LogCapture on the
 * tester's log target. The last test feeds a job frame to a simulated chip chain and checks the
 * chain's return against the same history.
 */
#include "kestrom/controller/tester/test_work.hpp"

#include <gtest/gtest.h>

#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"
#include "sim/chain/chip_chain.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::tester {
namespace {

using miner::bitcoin_bm19::encode_hex;
using spdlog::level::level_enum;

// Every LogCapture in this file listens on this target, so logs from other targets never reach the
// checks.
constexpr std::string_view LOG_TARGET = "kestrom::controller::tester::bitmain";

// The test block's own work id (its bytes 4..11) and nonce: the only test work with a known answer.
const TestWork BLOCK_WORK{0x00, 0x0a4d2bb3eff3cbdc};

// Builds a nonce return as the board link would hand it over: no command, chip id 0, the job byte
// in addr and the nonce bytes as data, so each test picks only the parts under test.
types::UartData nonce_return(std::vector<std::uint8_t> nonce, std::uint8_t job, std::uint16_t version) {
  return types::UartData{.cmd = std::nullopt, .chipid = 0, .addr = job, .data = std::move(nonce), .version = version};
}

// The tag must equal the low byte of the work id for every case.
TEST(TestWork, WorkIdsAndTags) {
  struct Case {
    std::uint64_t cycle;
    std::uint32_t board;
    std::uint64_t work_id;
  };
  // In this table each expected id is the cycle times 8, with the board in the top two bits: cycle
  // 33 on board 1 gives 33 * 8 = 0x108, plus 0x4000000000000000.
  const Case cases[] = {
      {0, 0, 0x0},
      {1, 0, 0x8},
      {2, 2, 0x8000000000000010},
      {1, 2, 0x8000000000000008},
      {33, 1, 0x4000000000000108},
      // The counter's top bits give way to the board number.
      {(1ULL << 61) | 3, 1, 0x4000000000000018},
  };
  // The cycle and board are streamed with each failure so a failing row can be told apart.
  for (const auto &c : cases) {
    const TestWork work = test_work(c.cycle, c.board);
    EXPECT_EQ(work.work_id, c.work_id) << c.cycle << " " << c.board;
    EXPECT_EQ(work.tag, static_cast<std::uint8_t>(c.work_id)) << c.cycle;
  }
  // Checks the debug form: the tag prints in decimal and the work id in hex without a prefix.
  EXPECT_EQ(debug_hex(test_work(1, 2)), "TestWork { tag: 8, work_id: 8000000000000008 }");
}

TEST(TestWork, JobCarriesTheHeaderWithoutNonceLastWordFirst) {
  const auto job = test_job(test_work(1, 2));
  const auto &f = job.frame;
  // 84 bytes: the 80-byte block header less its 4-byte nonce gives the 76, framed by 2 + 4 bytes
  // in front and 2 behind.
  ASSERT_EQ(f.size(), 2U + 4 + 76 + 2);
  EXPECT_EQ(encode_hex(std::span(f).first(6)), "55aa21520808");
  // nbits first, then time, merkle root ... and the cleared version last.
  EXPECT_EQ(encode_hex(std::span(f).subspan(6, 8)), "202707174f00dc63");
  // Bytes 70..81 are the header's last 12 bytes, which sit at the frame's end.
  EXPECT_EQ(encode_hex(std::span(f).subspan(6 + 64, 12)), "00000080"
                                                          "08000000"
                                                          "00000020");
}

TEST(TestWork, TheTestBlockProvesItself) {
  // The nonce bytes are taken in the order given: 8d 09 3c 6c becomes 0x8d093c6c.
  const auto proof = prove_test_nonce(BLOCK_WORK, nonce_return({0x8d, 0x09, 0x3c, 0x6c}, 0x00, 0xffff));
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->header, test_header());
  EXPECT_EQ(encode_hex(proof->proof), "00000000000000000005a5b773d7d8c6b3ff7ed5e5ba7b8f25479312365f9c1d");
  EXPECT_EQ(proof->difficulty, 49841429544566U);
  EXPECT_EQ(proof->chip, 0x42);
  EXPECT_EQ(proof->nonce, 0x8d093c6cU);
  EXPECT_TRUE(proof->good_sol);

  // Another version, another work id or a short nonce is no share.
  EXPECT_FALSE(prove_test_nonce(BLOCK_WORK, nonce_return({0x8d, 0x09, 0x3c, 0x6c}, 0x00, 0xfffe)));
  // test_work(0, 0) has tag 0, like the block work, but a different work id, so the same nonce
  // proves nothing.
  EXPECT_FALSE(prove_test_nonce(test_work(0, 0), nonce_return({0x8d, 0x09, 0x3c, 0x6c}, 0x00, 0xffff)));
  const auto short_return = nonce_return({0x8d, 0x09, 0x3c}, 0x00, 0xffff);
  EXPECT_FALSE(prove_test_nonce(BLOCK_WORK, short_return));
}

// The warn line prints the chip as 066, the decimal of the 0x42 the proof reports, which the info
// line prints in hex.
TEST(TestWork, CheckLogsTheProofOfAKnownJob) {
  WorkHistory history{};
  remember_work(history[0], test_work(0, 0));
  // Both stored jobs carry tag 0, so the lookup has to choose between them.
  remember_work(history[0], BLOCK_WORK); // tag 0 again: the oldest matching job is taken
  sim::LogCapture log(LOG_TARGET);
  check_test_solution(history, 0, nonce_return({0x8d, 0x09, 0x3c, 0x6c}, 0x03, 0xffff));
  const auto warn = log.texts(level_enum::warn);
  ASSERT_EQ(warn.size(), 1U);
  EXPECT_EQ(warn[0], "[hb 0][cid 066] Got sol: UartData { cmd: None, chipid: 0, addr: 3, data: [8d, 9, 3c, 6c] }, "
                     "work: TestWork { tag: 0, work_id: 0 }");
  // The history's oldest tag-0 job is work id 0, which the block's nonce does not solve.
  EXPECT_TRUE(log.texts(level_enum::info).empty());

  // Clears board 0's history so the block work is the only tag-0 job left to match.
  history[0] = {};
  remember_work(history[0], BLOCK_WORK);
  sim::LogCapture proved(LOG_TARGET);
  check_test_solution(history, 0, nonce_return({0x8d, 0x09, 0x3c, 0x6c}, 0x00, 0xffff));
  const auto info = proved.texts(level_enum::info);
  ASSERT_EQ(info.size(), 2U);
  // A proved nonce logs two info lines: the header with good_sol first, then the proof with its
  // difficulty, nonce and version.
  EXPECT_EQ(info[0], "[hb 0] good_sol: true ; header: " + std::string(TEST_HEADER_HEX));
  EXPECT_EQ(info[1], "[hb 0][tag_g 00][cid: 42] nonce proof: "
                     "00000000000000000005a5b773d7d8c6b3ff7ed5e5ba7b8f25479312365f9c1d; diff: 49841429544566; "
                     "nonce: 0x8d093c6c; version 0xffff");
}

// The history keeps four jobs per board: after five stores, slot 0 holds cycle 1 and slot 3 holds
// cycle 4.
TEST(TestWork, AFifthJobPushesOutTheFirst) {
  WorkHistory history{};
  for (std::uint64_t cycle = 0; cycle < 5; ++cycle) {
    remember_work(history[1], test_work(cycle, 1));
  }
  EXPECT_EQ(history[1][0], test_work(1, 1));
  EXPECT_EQ(history[1][3], test_work(4, 1));
  sim::LogCapture log(LOG_TARGET);
  // Neither return finds a job, so each is logged at error level without a work part, and nothing
  // is logged as a warning.
  check_test_solution(history, 1, nonce_return({1, 2, 3, 4}, 0x07, 0)); // tag 0: the first job's
  check_test_solution(history, 2, nonce_return({1, 2, 3, 4}, 0x08, 0)); // nothing sent to board 2
  EXPECT_EQ(
      log.texts(level_enum::err),
      (std::vector<std::string>{"[hb 1] Got sol: UartData { cmd: None, chipid: 0, addr: 7, data: [1, 2, 3, 4] }",
                                "[hb 2] Got sol: UartData { cmd: None, chipid: 0, addr: 8, data: [1, 2, 3, 4] }"}));
  EXPECT_TRUE(log.texts(level_enum::warn).empty());
}

// The return a chain gives for the job, as the board link parses it.
std::optional<types::UartData> chain_answer(sim::chain::ChipChain &chain, const TestWork &work) {
  // The frame's bytes are widened one per 16-bit word, since the chain hears words rather than
  // bytes.
  const auto frame = test_job(work).frame;
  const std::vector<std::uint16_t> words(frame.begin(), frame.end());
  const auto returns = chain.hear(words, {sim::chain::START_BAUD, 8});
  // A chain that stays silent yields no return, which the dead-chip check below relies on.
  if (returns.empty()) {
    return std::nullopt;
  }
  const auto &b = returns.front().bytes;
  // The return's bytes 2..5 hold the nonce, byte 7 the job, and bytes 8..9 the version, high byte
  // first.
  return nonce_return({b[2], b[3], b[4], b[5]}, b[7], static_cast<std::uint16_t>(b[8] << 8 | b[9]));
}

TEST(TestWork, SimulatedChipsSolveTheFirstTestJob) {
  // The bundled solutions let the simulated chips answer the test job with a real nonce.
  sim::chain::ChipChain chain(sim::chain::ChipFamily::Bm1362, 126, sim::chain::BlockSolutions::bundled());
  WorkHistory history{};
  remember_work(history[0], test_work(0, 0));
  const auto ret = chain_answer(chain, test_work(0, 0));
  ASSERT_TRUE(ret);
  sim::LogCapture log(LOG_TARGET);
  check_test_solution(history, 0, *ret);
  // The second info line is the proof; the first is the header line.
  EXPECT_EQ(log.texts(level_enum::info).at(1),
            "[hb 0][tag_g 00][cid: 5a] nonce proof: "
            "0000000014454eb90187b4b06e920fd4f2dca6701d14fdd94ad77080761e850e; diff:       12; nonce: 0x77696b8a; "
            "version 0x0000");

  // The chip that finds it (0x5a) has dead cores: the job gets no answer.
  chain.set_faults({.dead_chips = {0x5a}});
  // The same job now gets no return at all, so chain_answer gives nullopt.
  EXPECT_FALSE(chain_answer(chain, test_work(0, 0)));
}

} // namespace
} // namespace kestrom::controller::tester
