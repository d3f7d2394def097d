/*
 * Checks the float-to-text functions and the JSON writer. plain_decimal_point always writes fixed
 * notation with at least one fractional digit, using the shortest digits that round-trip. shortest
 * switches to exponent form outside a range that depends on the width, and write_f32 and
 * write_string emit JSON tokens.
 */
#include "miner_utils/lib/float_text.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib {
namespace {

TEST(FloatText, PlainDecimal) {
  EXPECT_EQ(plain_decimal_point(3.0), "3.0");
  EXPECT_EQ(plain_decimal_point(1e20), "100000000000000000000.0");
  // 2^64 as a double prints its shortest round-trip digits padded with zeros, not its exact
  // integer value.
  EXPECT_EQ(plain_decimal_point(18446744073709551616.0), "18446744073709552000.0");
  EXPECT_EQ(plain_decimal_point(-0.0), "-0.0");
  EXPECT_EQ(plain_decimal_point(0.1), "0.1");
  EXPECT_EQ(plain_decimal_point(1e-7), "0.0000001");
  EXPECT_EQ(plain_decimal_point(1024.0F), "1024.0");
  // A float is printed with the shortest digits for float, so 0.1F gives 0.1 and not the longer
  // expansion it would have as a double.
  EXPECT_EQ(plain_decimal_point(0.1F), "0.1");
  EXPECT_EQ(plain_decimal(1024.5F), "1024.5");
  // Infinity and NaN have fixed words rather than digits.
  EXPECT_EQ(plain_decimal(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(plain_decimal_point(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

// Floats stay plain from 1e-6 up to 1e12, and 1e-7 and 1e13 take exponent form. Doubles stay plain
// from 0.00001 up to 1e15, and 1e-6 and 1e16 take exponent form. Exponents have no plus sign and
// no padding.
TEST(FloatText, ShortestJsonForm) {
  struct Case {
    float f;
    const char *text;
  };
  for (const auto &c :
       {Case{98.0F, "98.0"}, Case{0.0F, "0.0"}, Case{-0.0F, "-0.0"}, Case{1e20F, "1e20"}, Case{1.5e-7F, "1.5e-7"},
        Case{0.001F, "0.001"}, Case{1e-6F, "0.000001"}, Case{1e-7F, "1e-7"}, Case{1e12F, "1000000000000.0"},
        Case{1e13F, "1e13"}, Case{123456.7F, "123456.7"}, Case{-2.5F, "-2.5"}}) {
    EXPECT_EQ(shortest(c.f), c.text) << c.text;
  }
  EXPECT_EQ(shortest(1e16), "1e16");
  EXPECT_EQ(shortest(1e15), "1000000000000000.0");
  EXPECT_EQ(shortest(0.00001), "0.00001");
  EXPECT_EQ(shortest(1e-6), "1e-6");
  EXPECT_EQ(shortest(-2.5e-300), "-2.5e-300");
}

TEST(JsonWrite, FloatsAndStrings) {
  std::string out;
  // An infinite float becomes null, since JSON has no token for it.
  write_f32(out, 98.0F);
  out += ',';
  write_f32(out, std::numeric_limits<float>::infinity());
  out += ',';
  write_string(out, "a\"\\\b\f\n\r\t\x01/\xC3\xA9");
  EXPECT_EQ(out, "98.0,null,\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001/\xC3\xA9\"");
}

} // namespace
} // namespace miner_utils::lib
