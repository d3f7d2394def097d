/*
 * Checks crc5 and crc16 against fixed answers, and checks that crc5 never sets a bit above its low
 * five.
 */
#include "kestrom/types/crc.hpp"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestrom::types::crc16;
using kestrom::types::crc5;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Vector {
  std::vector<std::uint8_t> input;
  std::uint8_t crc5;
  std::uint16_t crc16;
};

TEST(CrcTest, KnownAnswers) {
  // The last two rows are the bytes after the 55 AA preamble of the GREAD and CREAD frames in the
  // UART tests, and those frames end in these crc5 values, 0x0A and 0x0E.
  const std::vector<Vector> vectors = {
      {{}, 0x1F, 0xFFFF},
      {bytes_of("123456789"), 0x0F, 0x29B1},
      {{0x52, 0x05, 0x00, 0x00}, 0x0A, 0xF763},
      {{0x42, 0x05, 0x00, 0x00}, 0x0E, 0xECC4},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(crc5(v.input), v.crc5) << ::testing::PrintToString(v.input);
    EXPECT_EQ(crc16(v.input), v.crc16) << ::testing::PrintToString(v.input);
  }
}

TEST(CrcTest, Crc5KeepsUpperBitsClear) {
  // Every one-byte input is tried; masking with 0xE0 leaves only the top three bits, which must be
  // zero.
  for (unsigned b = 0; b < 256; ++b) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    EXPECT_EQ(crc5(std::span(&byte, 1)) & 0xE0, 0) << b;
  }
}

} // namespace
