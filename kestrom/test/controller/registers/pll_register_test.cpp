/*
 * Checks the PLL register write and parse. pll_write_cmds must build exactly one frame for
 * register 0x08, either broadcast or addressed to one chip. The four data bytes it writes must
 * parse back through parse_pll_reg into the same dividers. Values shorter than four bytes are
 * refused with a ClkDivError that gives the length.
 */
#include "../../support/bytes.hpp"
#include "kestrom/controller/registers/pll_register.hpp"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using kestrom::controller::registers::ClkDividers;
using kestrom::controller::registers::parse_pll_reg;
using kestrom::controller::registers::pll_write_cmds;
using kestrom::controller::registers::PllReg;
using miner_utils::api::MinerError;

using Bytes = std::vector<std::uint8_t>;

using kestrom::test_support::hex;

ClkDividers pll_dividers(std::uint32_t refdiv, std::uint32_t fbdiv, std::uint32_t div1, std::uint32_t div2) {
  return {.refdiv = refdiv, .fbdiv = fbdiv, .div1 = div1, .div2 = div2, .refclk = 25.0f};
}

// A single-chip frame differs from a broadcast in its third byte, in the byte after the length
// that carries the chip, and in its last byte.
TEST(PllRegisterTest, WritesKnownFrames) {
  struct Case {
    bool single;
    std::uint8_t chip;
    ClkDividers dividers;
    std::string_view frame;
  };
  const Case cases[] = {
      {false, 0, pll_dividers(1, 39, 2, 1), "55 AA 51 09 00 08 40 27 01 10 19"},
      // A broadcast ignores the chip it is given.
      {false, 5, pll_dividers(1, 39, 2, 1), "55 AA 51 09 00 08 40 27 01 10 19"},
      {true, 3, pll_dividers(1, 39, 2, 1), "55 AA 41 09 06 08 40 27 01 10 15"},
  };
  for (const auto &c : cases) {
    const auto cmds = pll_write_cmds(c.single, c.chip, c.dividers);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].frame, hex(c.frame)) << c.frame;
    EXPECT_EQ(cmds[0].addr, 0x08);
  }
}

TEST(PllRegisterTest, DataBytesAndReadBack) {
  struct Case {
    ClkDividers dividers;
    std::string_view data;
  };
  // The cases show the layout of the data bytes: the second byte is fbdiv and the third is refdiv.
  // The fourth holds div1 - 1 in its high nibble and div2 - 1 in its low nibble, so 7 and 7 give
  // 0x66. The first byte changes from 0x40 to 0x50 between fbdiv 191 and 192.
  const Case cases[] = {
      {pll_dividers(1, 39, 2, 1), "40 27 01 10"},  {pll_dividers(2, 200, 2, 2), "50 C8 02 11"},
      {pll_dividers(1, 191, 1, 1), "40 BF 01 00"}, {pll_dividers(1, 192, 1, 1), "50 C0 01 00"},
      {pll_dividers(2, 240, 7, 7), "50 F0 02 66"}, {pll_dividers(1, 16, 7, 1), "40 10 01 60"},
  };
  for (const auto &c : cases) {
    const auto cmds = pll_write_cmds(true, 1, c.dividers);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].data, hex(c.data)) << c.data;

    const auto parsed = parse_pll_reg(cmds[0].data);
    ASSERT_TRUE(parsed.has_value()) << c.data;
    // PllReg lists fbdiv before refdiv, unlike ClkDividers, so the fields are reordered here.
    const PllReg expected{c.dividers.fbdiv, c.dividers.refdiv, c.dividers.div1, c.dividers.div2};
    EXPECT_EQ(*parsed, expected) << c.data;
  }
}

TEST(PllRegisterTest, ParseIgnoresByteZeroAndRefusesShortValues) {
  // Byte zero and any bytes past the fourth do not affect the result.
  EXPECT_EQ(parse_pll_reg(hex("00 27 01 10 FF")), (PllReg{39, 1, 2, 1}));
  EXPECT_EQ(parse_pll_reg(hex("50 C8 02 11")), (PllReg{200, 2, 2, 2}));
  for (std::size_t len = 0; len < 4; ++len) {
    // Exact-size heap buffer: a read past its end is caught by the address sanitizer.
    const auto bytes = std::make_unique<std::uint8_t[]>(len);
    const auto parsed = parse_pll_reg(std::span<const std::uint8_t>(bytes.get(), len));
    ASSERT_FALSE(parsed.has_value()) << len;
    EXPECT_EQ(parsed.error().kind, MinerError::Kind::ClkDivError);
    EXPECT_EQ(fmt::format("{}", parsed.error()), fmt::format("pll register value too short: {} bytes", len));
  }
}

} // namespace
