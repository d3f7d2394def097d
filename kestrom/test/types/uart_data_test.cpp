/*
 * Tests UartData: building chip command frames byte for byte, wrapping of the one-byte length
 * field, command codes and names, debug forms, and parsing of chip read returns. The return tests
 * capture the "kestrom::types" logger's output through a fixture, so they can check exactly what
 * is logged on a crc5 mismatch and at which level.
 */
#include "kestrom/types/uart_data.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "../support/bytes.hpp"
#include "common/log.hpp"
#include "kestrom/types/crc.hpp"

namespace {

using kestrom::types::ChipCmd;
using kestrom::types::FrameError;
using kestrom::types::UartData;

using Bytes = std::vector<std::uint8_t>;

using kestrom::test_support::hex;

struct FrameCase {
  ChipCmd cmd;
  std::uint8_t chip;
  std::uint8_t addr;
  std::string_view data;
  std::string_view frame;
};

// A frame is 55 AA, command code, length, chip byte, register address, data, then a check. The
// length is the data size plus 5, or plus 6 for WORK, whose check is a two-byte crc16 in place of
// one crc5 byte, so 8 WORK bytes give 0x0E. The chip byte is the chip shifted left once, so chip 9
// becomes 0x12.
TEST(UartDataTest, BuildsKnownFrames) {
  const FrameCase cases[] = {
      {ChipCmd::CREAD, 0, 0x00, "", "55 AA 42 05 00 00 0E"},
      {ChipCmd::GREAD, 0, 0x00, "", "55 AA 52 05 00 00 0A"},
      {ChipCmd::CWRITE, 3, 0x3C, "80 00 8B 00", "55 AA 41 09 06 3C 80 00 8B 00 1E"},
      {ChipCmd::GWRITE, 0, 0x08, "40 A0 02 41", "55 AA 51 09 00 08 40 A0 02 41 14"},
      {ChipCmd::WORK, 0x18, 0x01, "00 01 02 03 04 05 06 07", "55 AA 21 0E 18 01 00 01 02 03 04 05 06 07 A9 1B"},
      {ChipCmd::GREMOVE, 0, 0x00, "", "55 AA 53 05 00 00 03"},
      {ChipCmd::GWCHIPADDR, 0, 0x00, "", "55 AA 40 05 00 00 1C"},
      {ChipCmd::GWCHIPADDR, 1, 0x00, "", "55 AA 40 05 02 00 01"},
      {ChipCmd::GWCHIPADDR, 9, 0x00, "", "55 AA 40 05 12 00 12"},
      // The top bit of a chip address falls out of the shifted chip byte.
      {ChipCmd::CWRITE, 0x83, 0x3C, "80 00 8B 00", "55 AA 41 09 06 3C 80 00 8B 00 1E"},
  };
  for (const auto &c : cases) {
    const UartData u = UartData::create(c.cmd, c.chip, c.addr, hex(c.data));
    EXPECT_EQ(u.frame, hex(c.frame)) << c.frame;
    EXPECT_EQ(u.cmd, c.cmd);
    // chipid keeps the value passed in, 0x83 included, even though the frame carries only the
    // shifted low seven bits.
    EXPECT_EQ(u.chipid, c.chip);
    EXPECT_EQ(u.addr, c.addr);
    EXPECT_EQ(u.data, hex(c.data));
    // Only parsed returns fill version, lowbits and crc; a built frame leaves them zero.
    EXPECT_EQ(u.version, 0);
    EXPECT_EQ(u.lowbits, 0);
    EXPECT_EQ(u.crc, 0);
  }
}

TEST(UartDataTest, ChipIdQueryIsCreadToChipZero) {
  EXPECT_EQ(UartData::chip_id_query({}).frame, hex("55 AA 42 05 00 00 0E"));
  // Data passed to chip_id_query is kept, so the query equals a CREAD to chip 0, register 0 with
  // that data.
  EXPECT_EQ(UartData::chip_id_query({0x01, 0x02}), UartData::create(ChipCmd::CREAD, 0, 0, {0x01, 0x02}));
}

// The length byte holds the data size plus 5, so 251 bytes give 256, which wraps to 0x00. The
// frame still carries all 251 bytes plus the 7 fixed bytes, and the crc5 still covers the command,
// length, chip, address and all the data. WORK adds 6, so 250 bytes wrap as well.
TEST(UartDataTest, LengthByteWrapsForOversizedData) {
  const UartData plain = UartData::create(ChipCmd::CWRITE, 1, 2, Bytes(251, 0xAB));
  ASSERT_EQ(plain.frame.size(), 251u + 7);
  EXPECT_EQ(plain.frame[3], 0x00);
  EXPECT_EQ(plain.frame.back(), kestrom::types::crc5(std::span(plain.frame).subspan(2, 251 + 4)));

  const UartData work = UartData::create(ChipCmd::WORK, 1, 2, Bytes(250, 0xAB));
  ASSERT_EQ(work.frame.size(), 250u + 8);
  EXPECT_EQ(work.frame[3], 0x00);
}

TEST(UartDataTest, CommandNamesAndCodes) {
  struct Case {
    ChipCmd cmd;
    std::uint8_t code;
    std::string_view name;
  };
  const Case cases[] = {
      {ChipCmd::WORK, 0x21, "WORK"},   {ChipCmd::GWCHIPADDR, 0x40, "GWCHIPADDR"}, {ChipCmd::CWRITE, 0x41, "CWRITE"},
      {ChipCmd::CREAD, 0x42, "CREAD"}, {ChipCmd::READTEMP, 0x44, "READTEMP"},     {ChipCmd::GWRITE, 0x51, "GWRITE"},
      {ChipCmd::GREAD, 0x52, "GREAD"}, {ChipCmd::GREMOVE, 0x53, "GREMOVE"},       {ChipCmd::RETURN, 0xFE, "RETURN"}};
  for (const auto &c : cases) {
    // Each enumerator's value is its wire code, and UNKNOWN's value matches none of the nine
    // codes.
    EXPECT_EQ(static_cast<std::uint8_t>(c.cmd), c.code) << c.name;
    EXPECT_EQ(kestrom::types::debug(c.cmd), c.name);
    EXPECT_NE(static_cast<std::uint8_t>(ChipCmd::UNKNOWN), c.code) << c.name;
  }
  EXPECT_EQ(kestrom::types::debug(ChipCmd::UNKNOWN), "UNKNOWN");
}

// debug prints the numbers in decimal, and debug_hex prints the same fields in lowercase hex with
// no prefix. Version, lowbits and crc are not shown, and a UartData with no command set prints
// None.
TEST(UartDataTest, DebugForms) {
  UartData ret;
  ret.chipid = 0x2f;
  ret.addr = 0x98;
  ret.data = {0x1a, 0x2b, 0x3c, 0x4d};
  ret.version = 0x1234;
  ret.crc = 0x11;
  EXPECT_EQ(kestrom::types::debug(UartData::chip_id_query({})),
            "UartData { cmd: Some(CREAD), chipid: 0, addr: 0, data: [] }");
  EXPECT_EQ(kestrom::types::debug(UartData::create(ChipCmd::CWRITE, 3, 0x3C, hex("80 00 8B 00"))),
            "UartData { cmd: Some(CWRITE), chipid: 3, addr: 60, data: [128, 0, 139, 0] }");
  EXPECT_EQ(kestrom::types::debug(ret), "UartData { cmd: None, chipid: 47, addr: 152, data: [26, 43, 60, 77] }");
  EXPECT_EQ(kestrom::types::debug_hex(ret), "UartData { cmd: None, chipid: 2f, addr: 98, data: [1a, 2b, 3c, 4d] }");
}

// Captures what the "kestrom::types" logger writes, at the level a test sets.
class ReturnParseTest : public ::testing::Test {
protected:
  // Adds a sink that writes "level message" lines into out_, so a test reads exactly what the
  // logger emitted. It also saves the level that tests will change, which TearDown restores.
  void SetUp() override {
    logger_ = common::logger("kestrom::types");
    saved_level_ = logger_->level();
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  void TearDown() override {
    // The sink refers to out_, which is destroyed with the fixture, so the sink must leave the
    // logger's sink list first.
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(saved_level_);
  }

  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum saved_level_{};
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

// Byte 6, 0x1D, splits into chipid 3 (0x1D >> 3) and lowbits 5 (0x1D & 7); byte 7 is the address
// and byte 8 the crc. The crc matches, so nothing is logged even at trace.
TEST_F(ReturnParseTest, ParsesRegisterReturn) {
  logger_->set_level(spdlog::level::trace);
  // 11-byte record as the receive ring delivers it; only the first 9 bytes are parsed.
  const auto parsed = UartData::from_read_return(hex("AA 55 13 62 00 00 1D 00 15 77 88"));
  ASSERT_TRUE(parsed.has_value());
  UartData expected;
  expected.chipid = 3;
  expected.lowbits = 5;
  expected.addr = 0x00;
  expected.data = hex("13 62 00 00");
  expected.crc = 0x15;
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(out_.str(), "");
}

TEST_F(ReturnParseTest, CrcMismatchKeepsReturnAndLogsOnlyAtTrace) {
  const Bytes bad = hex("AA 55 13 62 00 00 1D 08 00 00 00");

  logger_->set_level(spdlog::level::debug);
  // A mismatch does not reject the return; it is still parsed, with the crc field kept as read. At
  // debug level nothing is written.
  const auto quiet = UartData::from_read_return(bad);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(out_.str(), "");

  logger_->set_level(spdlog::level::trace);
  const auto parsed = UartData::from_read_return(bad);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->chipid, 3);
  EXPECT_EQ(parsed->addr, 0x08);
  EXPECT_EQ(parsed->data, hex("13 62 00 00"));
  EXPECT_EQ(parsed->crc, 0x00);
  const std::string crc_calc = fmt::format("{:02x}", kestrom::types::crc5(hex("13 62 00 00 1D 08")));
  // The log line shows the whole input, though only the first 9 bytes are parsed, along with the
  // computed crc and both lengths.
  EXPECT_EQ(out_.str(), "trace [Generic] crc mismatch | in: [aa, 55, 13, 62, 00, 00, 1d, 08, 00, 00, 00], crc_calc: " +
                            crc_calc + ", len: 11, RET_LEN: 9\n");
}

TEST_F(ReturnParseTest, RefusesShortReturnWithoutReadingPastIt) {
  logger_->set_level(spdlog::level::trace);
  // Every length from zero up to one below READ_RETURN_LEN is refused, and none of them logs
  // anything.
  for (std::size_t len = 0; len < kestrom::types::READ_RETURN_LEN; ++len) {
    // An exact-size heap buffer, so a read past its end is caught by the address sanitizer.
    const auto bytes = std::make_unique<std::uint8_t[]>(len);
    const auto parsed = UartData::from_read_return(std::span<const std::uint8_t>(bytes.get(), len));
    ASSERT_FALSE(parsed.has_value()) << len;
    EXPECT_EQ(parsed.error(), FrameError::ReturnTooShort);
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(fmt::format("{}", FrameError::ReturnTooShort), "chip return too short");
  EXPECT_EQ(kestrom::types::debug(FrameError::ReturnTooShort), "ReturnTooShort");
}

TEST_F(ReturnParseTest, ReturnCrcCheckForOtherLayouts) {
  logger_->set_level(spdlog::level::trace);
  const Bytes nonce = hex("AA 55 1A 2B 3C 4D 02 98 12 34 00");
  // In this 11-byte layout the crc5 covers bytes 2 to 9 and is stored in byte 10.
  const std::uint8_t good = kestrom::types::crc5(std::span(nonce).subspan(2, 8));
  Bytes matching = nonce;
  matching[10] = good;
  EXPECT_TRUE(kestrom::types::check_return_crc("Bm1366", matching, 11));
  EXPECT_EQ(out_.str(), "");

  Bytes wrong = nonce;
  wrong[10] = static_cast<std::uint8_t>(good ^ 0x01);
  EXPECT_FALSE(kestrom::types::check_return_crc("Bm1366", wrong, 11));
  EXPECT_NE(out_.str().find("[Bm1366] crc mismatch | in: [aa, 55, 1a,"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find(", len: 11, RET_LEN: 11\n"), std::string::npos) << out_.str();

  // A 10-byte span fails the check against an expected length of 11.
  EXPECT_FALSE(kestrom::types::check_return_crc("Bm1366", std::span(matching).first(10), 11));
}

} // namespace
