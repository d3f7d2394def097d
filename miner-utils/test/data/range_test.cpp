/*
 * Checks how get_range expands a start and target pair into settings to apply one after another.
 * Voltages move in steps of 100 and clocks in steps of 5 (truncated to whole numbers), and the
 * target is appended at the end. The tables show that the steps never pass the target, never wrap
 * below zero or above the 32-bit maximum, and that an absent start yields only the target.
 */
#include "miner_utils/data/range.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace miner_utils::data {
namespace {

using Steps = std::vector<std::uint32_t>;

// Stepping stops at the last value that does not pass the target, and then the target is appended.
// For 12800 to 12500, the steps reach 12500 exactly, so 12500 appears twice. For 12000 to 12250,
// the next step, 12300, would pass the target, so the list stops at 12200 and adds 12250. A start
// equal to the target gives only the target.
TEST(GetRange, Voltages) {
  const std::vector<std::pair<config::Voltages, Steps>> cases = {
      {{12800, 12500}, {12800, 12700, 12600, 12500, 12500}},
      {{12000, 12250}, {12000, 12100, 12200, 12250}},
      {{std::nullopt, 12800}, {12800}},
      {{12800, 12800}, {12800}},
      {{12000, 12200}, {12000, 12100, 12200, 12200}},
      // Stops at the target instead of stepping below zero.
      {{150, 0}, {150, 50, 0}},
      {{100, 0}, {100, 0, 0}},
      {{4294967200U, 4294967295U}, {4294967200U, 4294967295U}},
  };
  for (const auto &[pair, steps] : cases) {
    EXPECT_EQ(get_range(pair), steps) << config::debug(pair);
  }
}

// Values truncate: 485.9 becomes 485. A start of 485.7 with target 485.2 gives 485, 485, but equal
// floats give an empty list. A negative target clamps to 0, 1e20 saturates at the 32-bit maximum,
// a NaN start acts like an absent one, and a NaN target yields only 0.
TEST(GetRange, Clocks) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<config::Clocks, Steps>> cases = {
      {{485.0F, 470.0F}, {485, 480, 475, 470, 470}},
      {{400.0F, 412.0F}, {400, 405, 410, 412}},
      {{485.7F, 485.2F}, {485, 485}},
      {{487.9F, 480.0F}, {487, 482, 480}},
      {{485.0F, 485.0F}, {}},
      {{std::nullopt, 485.0F}, {485}},
      {{std::nullopt, 485.9F}, {485}},
      {{std::nullopt, -3.0F}, {0}},
      {{std::nullopt, 1e20F}, {4294967295U}},
      {{nan, 485.0F}, {485}},
      {{485.0F, nan}, {0}},
      {{7.0F, -1.0F}, {7, 2, 0}},
      {{3.0F, 0.0F}, {3, 0}},
  };
  for (const auto &[pair, steps] : cases) {
    EXPECT_EQ(get_range(pair), steps) << config::debug(pair);
  }
}

} // namespace
} // namespace miner_utils::data
