/*
 * Checks the simulated chip chain and its helpers by feeding it frames built the way the daemon
 * builds them. The frame builders below append the chips' CRC-5 or CRC-16, and each ChainTest case
 * drives one three-chip BM1366 chain through hear, which takes the frame's words with a line
 * setting and gives back the chips' returns with their bytes, rate, delay and job. The cases cover
 * the CRCs, the bundled blocks' solutions, chip-id answers, line rate, addressing, register
 * storage, the capped frame log, the rate switch, nonce returns, clock-dependent delays and
 * injected faults.
 */
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/chain/block_solutions.hpp"
#include "sim/chain/chip_chain.hpp"
#include "sim/chain/chip_crc.hpp"

namespace sim::chain {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// The chain hears a frame only when the line's rate and word width match its own, so each hear
// call names one of these settings.
constexpr LineSettings SLOW{START_BAUD, 8};
constexpr LineSettings FAST{FAST_BAUD, 8};

// Views the string's characters as bytes without copying, so the span is only valid while the
// viewed characters live.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// A command frame as the daemon builds it: 55 AA cmd len chip<<1 reg data crc5.
std::vector<std::uint16_t> command(std::uint8_t cmd, std::uint8_t chip, std::uint8_t reg, Bytes data = {}) {
  // The length byte counts cmd, len, chip, reg, the data and the CRC: for 4 data bytes it is 9,
  // and 5 with none. The chip index is shifted left by one, so chip 1 is addressed as 0x02.
  Bytes frame{0x55, 0xAA, cmd, static_cast<std::uint8_t>(data.size() + 5), static_cast<std::uint8_t>(chip << 1), reg};
  frame.insert(frame.end(), data.begin(), data.end());
  // The CRC-5 covers everything after the 55 AA preamble and is the frame's last byte.
  frame.push_back(chip_crc5(std::span(frame).subspan(2)));
  // Widened to the 16-bit words that the chain's hear takes.
  return {frame.begin(), frame.end()};
}

// A job frame: the header's 4-byte words last first (the nonce word left out when `words` is 19),
// CRC-16 high byte first.
std::vector<std::uint16_t> job(std::uint8_t tag, Header header, int words = 20) {
  // The nonce bytes 76..79 are zeroed so the chips must find the nonce. With 19 words they are
  // left out entirely.
  std::fill(header.begin() + 76, header.end(), 0);
  // The length counts cmd, len, tag, 0x08, the data and two CRC bytes: 86 for 20 words and 82 for
  // 19.
  Bytes frame{0x55, 0xAA, 0x21, static_cast<std::uint8_t>(4 * words + 6), tag, 0x08};
  // With 20 words the first word sent is word 19, the nonce slot of bytes 76..79.
  for (int word = words - 1; word >= 0; --word) {
    frame.insert(frame.end(), header.begin() + 4 * word, header.begin() + 4 * word + 4);
  }
  // The CRC-16 covers everything after the preamble.
  const std::uint16_t crc = chip_crc16(std::span(frame).subspan(2));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  frame.push_back(static_cast<std::uint8_t>(crc));
  return {frame.begin(), frame.end()};
}

Bytes bytes(const Return &ret) { return {ret.bytes.begin(), ret.bytes.end()}; }

// A return is 11 bytes: its CRC-5 covers bytes 2..9, after the AA 55 preamble, and sits in byte
// 10.
bool crc_ok(const Return &ret) { return chip_crc5(std::span(ret.bytes).subspan(2, 8)) == ret.bytes[10]; }

const Header &genesis() { return BlockSolutions::bundled()->blocks().at(0).header; }

class ChainTest : public ::testing::Test {
protected:
  std::vector<Return> hear(const std::vector<std::uint16_t> &words, LineSettings line = SLOW) {
    return chain_.hear(words, line);
  }
  // A broadcast 0x53 comes first, then one 0x40 per chip in chain order. The tests below expect
  // this to give chip n the address 2n.
  void address_chips() {
    hear(command(0x53, 0, 0));
    for (std::uint8_t chip = 0; chip < chain_.chip_count(); ++chip) {
      hear(command(0x40, chip, 0));
    }
  }

  // Three chips, so every broadcast read expects three returns.
  ChipChain chain_{ChipFamily::Bm1366, 3, BlockSolutions::bundled()};
};

TEST(ChipCrcTest, KnownAnswers) {
  EXPECT_EQ(chip_crc5({}), 0x1F);
  EXPECT_EQ(chip_crc5(text("123456789")), 0x0F);
  const std::uint8_t read_all[] = {0x52, 0x05, 0x00, 0x00};
  EXPECT_EQ(chip_crc5(read_all), 0x0A);
  EXPECT_EQ(chip_crc16(text("123456789")), 0x29B1);
}

TEST(BlockSolutionsTest, TheBundledBlocksAreRealSharesAndOnlyTheirOwnHeadersSolve) {
  const auto blocks = BlockSolutions::bundled();
  ASSERT_GE(blocks->blocks().size(), 2U);
  for (const auto &block : blocks->blocks()) {
    EXPECT_TRUE(is_share(sha256d(block.header))) << block.height;
    Header zeroed = block.header;
    std::fill(zeroed.begin() + 76, zeroed.end(), 0);
    const auto found = blocks->solve(zeroed);
    ASSERT_EQ(found.size(), 1U) << block.height;
    EXPECT_EQ(found[0].height, block.height);
    EXPECT_TRUE(std::equal(found[0].nonce.begin(), found[0].nonce.end(), block.header.begin() + 76));
    zeroed[40] ^= 1; // another merkle root
    EXPECT_THAT(blocks->solve(zeroed), IsEmpty());
  }
}

TEST(BlockSolutionsTest, TheChipTestSharesSolveTheirWork) {
  const auto known = BlockSolutions::bundled();
  ASSERT_FALSE(known->shares().empty());
  for (const auto &share : known->shares()) {
    EXPECT_TRUE(is_share(sha256d(share)));
    Header work = share;
    std::fill(work.begin() + 76, work.end(), 0);
    work[1] &= 0x1F; // the rolled version bits 13..28 cleared, as the chips are sent it
    work[2] = 0;
    work[3] &= 0xE0;
    const auto found = known->solve(work);
    ASSERT_EQ(found.size(), 1U);
    // A chip-test share belongs to no block, so its solution has no height.
    EXPECT_EQ(found[0].height, std::nullopt);
    EXPECT_TRUE(std::equal(found[0].nonce.begin(), found[0].nonce.end(), share.begin() + 76));
  }
}

TEST_F(ChainTest, EveryChipAnswersTheChipIdQueryBeforeAddressing) {
  const auto returns = hear(command(0x42, 0, 0));
  ASSERT_EQ(returns.size(), 3U);
  for (const auto &ret : returns) {
    // The expected last element is the return's own byte 10, so the CRC is checked only by crc_ok.
    EXPECT_THAT(bytes(ret), ElementsAre(0xAA, 0x55, 0x13, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, ret.bytes[10]));
    EXPECT_TRUE(crc_ok(ret));
    EXPECT_EQ(ret.baud, START_BAUD);
  }
  ChipChain bm1362(ChipFamily::Bm1362, 1, BlockSolutions::bundled());
  // The family shows in the id's second byte: 0x62 for a BM1362 chain.
  EXPECT_EQ(bm1362.hear(command(0x42, 0, 0), SLOW).at(0).bytes[3], 0x62);
}

TEST_F(ChainTest, TheChainHearsOnlyAtItsOwnRateAndEightBitWords) {
  // The chain still runs at START_BAUD with 8-bit words, so a frame at FAST or with 9-bit words
  // goes unheard.
  EXPECT_THAT(hear(command(0x52, 0, 0), FAST), IsEmpty());
  EXPECT_THAT(hear(command(0x52, 0, 0), {START_BAUD, 9}), IsEmpty());
  EXPECT_EQ(hear(command(0x52, 0, 0)).size(), 3U);
}

TEST_F(ChainTest, AddressesAreGivenInChainOrderAndBroadcastReadsAnswerInThatOrder) {
  address_chips();
  EXPECT_EQ(chain_.address(0), 0x00);
  EXPECT_EQ(chain_.address(1), 0x02);
  EXPECT_EQ(chain_.address(2), 0x04);
  const auto returns = hear(command(0x52, 0, 0));
  ASSERT_EQ(returns.size(), 3U);
  // Byte 6 of a read return carries the answering chip's address, which gives the chain order
  // 0x00, 0x02, 0x04.
  EXPECT_EQ(returns[0].bytes[6], 0x00);
  EXPECT_EQ(returns[1].bytes[6], 0x02);
  EXPECT_EQ(returns[2].bytes[6], 0x04);
  EXPECT_EQ(hear(command(0x42, 2, 0)).size(), 1U) << "one chip answers at its address";
}

TEST_F(ChainTest, WritesAreStoredPerChipAndBadFramesAreIgnored) {
  address_chips();
  // 0x41 writes one chip's register, 0x51 writes it on every chip, and the frame with a flipped
  // CRC byte changes nothing.
  hear(command(0x41, 1, 0x3C, {0x80, 0x00, 0x85, 0x40}));
  hear(command(0x51, 0, 0x08, {0x40, 0xA0, 0x02, 0x41}));
  auto bad = command(0x51, 0, 0x18, {1, 2, 3, 4});
  bad.back() ^= 1;
  hear(bad);
  EXPECT_THAT(chain_.reg(1, 0x3C), ElementsAre(0x80, 0x00, 0x85, 0x40));
  EXPECT_THAT(chain_.reg(0, 0x3C), ElementsAre(0, 0, 0, 0));
  for (unsigned chip = 0; chip < 3; ++chip) {
    EXPECT_THAT(chain_.reg(chip, 0x08), ElementsAre(0x40, 0xA0, 0x02, 0x41));
    EXPECT_THAT(chain_.reg(chip, 0x18), ElementsAre(0, 0, 0, 0));
  }
  hear(command(0x51, 0, 0x00, {1, 2, 3, 4}));
  EXPECT_THAT(chain_.reg(2, 0x00), ElementsAre(0x13, 0x66, 0x00, 0x00)) << "the chip id takes no writes";
  const auto returns = hear(command(0x42, 1, 0x3C));
  ASSERT_EQ(returns.size(), 1U);
  // The reply carries the register's value in bytes 2..5, the chip's address 0x02 in byte 6 and
  // the register 0x3C in byte 7.
  EXPECT_THAT(bytes(returns[0]),
              ElementsAre(0xAA, 0x55, 0x80, 0x00, 0x85, 0x40, 0x02, 0x3C, 0, 0, returns[0].bytes[10]));
}

TEST_F(ChainTest, KeepsOnlyTheNewestFrames) {
  const std::size_t heard = 3000;
  for (std::size_t i = 0; i < heard; ++i) {
    hear(command(0x41, 1, static_cast<std::uint8_t>(i), {0, 0, 0, 0}));
  }
  const auto frames = chain_.frames();
  // Of the 3000 frames heard only the newest 2048 are kept, though frames_heard still counts all
  // of them.
  ASSERT_EQ(frames.size(), 2048U);
  EXPECT_EQ(chain_.frames_heard(), heard);
  const auto last = command(0x41, 1, static_cast<std::uint8_t>(heard - 1), {0, 0, 0, 0});
  EXPECT_EQ(frames.back(), Bytes(last.begin(), last.end()));
}

TEST_F(ChainTest, RegisterTwentyEightMovesTheChainToItsFastRate) {
  // Writing these bytes to register 0x28 switches the chain to FAST_BAUD, so a frame sent at the
  // old SLOW rate is no longer heard.
  hear(command(0x51, 0, 0x28, {0x11, 0x30, 0x00, 0x00}));
  EXPECT_EQ(chain_.baud(), FAST_BAUD);
  EXPECT_THAT(hear(command(0x52, 0, 0)), IsEmpty());
  EXPECT_EQ(hear(command(0x52, 0, 0), FAST).at(0).baud, FAST_BAUD);
  hear(command(0x51, 0, 0x28, {0x01, 0x00, 0x00, 0x00}), FAST);
  EXPECT_EQ(chain_.baud(), 0U) << "a rate no UART setting meets";
  chain_.reset();
  EXPECT_EQ(chain_.baud(), START_BAUD);
}

TEST_F(ChainTest, AJobOfARealBlockGetsTheBlocksNonceInTheReturnFormat) {
  // A full 20-word job gives exactly one return. Its byte 6 is left unchecked, and byte 7 echoes
  // the job's tag.
  const auto returns = hear(job(0x28, genesis()));
  ASSERT_EQ(returns.size(), 1U);
  // Genesis nonce 0x7c2bac1d, as it stands in the header.
  EXPECT_THAT(bytes(returns[0]), ElementsAre(0xAA, 0x55, 0x1D, 0xAC, 0x2B, 0x7C, returns[0].bytes[6], 0x28, 0x00, 0x00,
                                             returns[0].bytes[10]));
  EXPECT_TRUE(crc_ok(returns[0]));
  EXPECT_EQ(chain_.jobs_hashed(), 1U);

  Header other = genesis();
  other[70] ^= 0x01; // another time
  EXPECT_THAT(hear(job(0x30, other)), IsEmpty());
  auto corrupt = job(0x30, genesis());
  // Index 20 lies in the header data after the six leading bytes, so the frame's CRC-16 no longer
  // matches.
  corrupt[20] ^= 0x01;
  EXPECT_THAT(hear(corrupt), IsEmpty()) << "CRC-16 mismatch";

  const auto nonceless = hear(job(0x38, genesis(), 19));
  ASSERT_EQ(nonceless.size(), 1U) << "without the nonce word the chips search the nonces";
  EXPECT_THAT(std::vector(nonceless[0].bytes.begin() + 2, nonceless[0].bytes.begin() + 8),
              ElementsAre(0x1D, 0xAC, 0x2B, 0x7C, returns[0].bytes[6], 0x38));
}

TEST_F(ChainTest, AChipFindsItsNonceSoonerTheFasterItIsClocked) {
  // The delay is taken at the chip's default clock, before any write to register 0x08.
  const auto at_default = hear(job(0x28, genesis())).at(0).delay;
  // 400 MHz: fbdiv 96, refdiv 1, div1 3, div2 2.
  hear(command(0x51, 0, 0x08, {0x40, 0x60, 0x01, 0x21}));
  const auto at_400 = hear(job(0x30, genesis())).at(0);
  EXPECT_EQ(chain_.clock_mhz(0), 400.0F);
  EXPECT_GT(at_400.delay.count(), 0);
  // The delay scales inversely with the clock: the default clock's delay is about eight times the
  // 400 MHz one, within 8 ticks.
  EXPECT_NEAR(static_cast<double>(at_default.count()), 8.0 * static_cast<double>(at_400.delay.count()), 8.0);
  // A return is tagged with the job that was current when it was issued, so a later job marks it
  // stale.
  EXPECT_EQ(at_400.job, chain_.current_job());
  hear(job(0x38, genesis()));
  EXPECT_NE(at_400.job, chain_.current_job()) << "a newer job leaves the return behind";
}

TEST_F(ChainTest, FaultsOnDemand) {
  address_chips();
  // Each call passes a whole fault set whose other fields take their defaults. The next case's
  // three returns show the chain is no longer silent.
  chain_.set_faults({.silent = true});
  EXPECT_THAT(hear(command(0x52, 0, 0)), IsEmpty());

  chain_.set_faults({.bad_crc = true});
  const auto bad = hear(command(0x52, 0, 0));
  ASSERT_EQ(bad.size(), 3U);
  EXPECT_FALSE(crc_ok(bad[0]));

  chain_.set_faults({.repeat_nonce = true});
  // With repeat_nonce the one solution comes back twice, byte for byte.
  const auto twice = hear(job(0x08, genesis()));
  ASSERT_EQ(twice.size(), 2U);
  EXPECT_EQ(twice[0].bytes, twice[1].bytes);

  chain_.set_faults({.wrong_nonces = true});
  // With wrong_nonces an extra return carries a nonce that does not make the header a share.
  const auto with_wrong = hear(job(0x08, genesis()));
  ASSERT_EQ(with_wrong.size(), 2U);
  Header proof = genesis();
  std::copy(with_wrong[1].bytes.begin() + 2, with_wrong[1].bytes.begin() + 6, proof.begin() + 76);
  EXPECT_FALSE(is_share(sha256d(proof)));

  // The genesis nonce 0x1dac2b7c falls to chip (0x76b & 0x7F) % 3 = 2.
  chain_.set_faults({.dead_chips = {2}});
  EXPECT_THAT(hear(job(0x08, genesis())), IsEmpty());
  EXPECT_EQ(hear(command(0x52, 0, 0)).size(), 3U) << "a dead chip still answers reads";
  chain_.set_faults({.dead_chips = {0, 1}});
  // With only chips 0 and 1 dead, chip 2 still returns the genesis nonce.
  EXPECT_EQ(hear(job(0x08, genesis())).size(), 1U);

  chain_.set_faults({.register_delay = 600ms, .extra_returns = 130});
  const auto late = hear(command(0x52, 0, 0));
  // The three chips' answers plus 130 extra returns make 133, and the last of them is delayed by
  // the full 600 ms.
  ASSERT_EQ(late.size(), 133U);
  EXPECT_EQ(late.back().delay, 600ms);
}

} // namespace
} // namespace sim::chain
