#include "common/hex.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HexTest, DigitsOfEitherCaseAndNothingElse) {
  struct Case {
    char c;
    int value;
  };
  const Case cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'/', -1},    {':', -1},    {'@', -1},
      {'G', -1}, {'`', -1}, {'g', -1}, {'x', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}, {'\xb0', -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(common::hex_digit_value(c.c), c.value) << static_cast<int>(c.c);
  }
}

} // namespace
