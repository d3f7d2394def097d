/*
 * Checks the two selector parsers on accepted and rejected text, including the exact message each
 * error formats to. Matching ignores case but does not trim spaces.
 */
#include "miner_utils/data/selectors.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace miner_utils::data {
namespace {

TEST(Selectors, OpState) {
  for (const auto *text : {"AUTOSTART", "AutoStart", "autostart"}) {
    EXPECT_EQ(parse_op_state(text), OpState::Autostart) << text;
  }
  EXPECT_EQ(parse_op_state("Stop"), OpState::Stop);
  // Surrounding spaces, empty text and any other word are all rejected with the same message.
  for (const auto *text : {" stop", "stop ", "", "start"}) {
    const auto state = parse_op_state(text);
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(fmt::format("{}", state.error()), "parsing operation state from string failed");
  }
}

TEST(Selectors, FanSelect) {
  // The names ft1 to ft4 map to 0 to 3, and empty text selects 3.
  const std::vector<std::pair<std::string, FanSelect>> accepted = {
      {"ft1", 0}, {"FT2", 1}, {"Ft3", 2}, {"ft4", 3}, {"", 3},
  };
  for (const auto &[text, value] : accepted) {
    EXPECT_EQ(parse_fan_select(text), value) << text;
  }
  // Only one digit from 1 to 4 is accepted, and nothing may come before the letters.
  for (const auto *text : {"ft", "ft10", "ft5", "ft0", " ft1", "fx1"}) {
    const auto select = parse_fan_select(text);
    ASSERT_FALSE(select) << text;
    EXPECT_EQ(fmt::format("{}", select.error()), "parsing test from string failed");
  }
}

} // namespace
} // namespace miner_utils::data
