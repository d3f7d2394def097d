/*
 * Tests how common::Error chains context messages and how two helpers escape text. Formatting with
 * fmt shows only the outermost message. debug() adds a Caused by block: a single cause is indented
 * on its own line, and several causes are numbered from the nearest inward.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorTest, DebugFormShowsCauseChain) {
  EXPECT_EQ(common::Error("plain").debug(), "plain");

  auto one = common::Error("open failed").context("board 1 construction failed");
  EXPECT_EQ(one.debug(), "board 1 construction failed\n\nCaused by:\n    open failed");
  EXPECT_EQ(fmt::format("{}", one), "board 1 construction failed");

  // The moved error gains a new outer message, so the former outer message becomes cause 0 and the
  // open failure becomes cause 1.
  auto two = std::move(one).context("run start failed");
  EXPECT_EQ(two.debug(), "run start failed\n\nCaused by:\n    0: board 1 construction failed\n    1: open failed");
}

TEST(ErrorTest, DebugQuoteEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const auto &c : {Case{"POOL", "\"POOL\""}, Case{"a\"b", "\"a\\\"b\""}, Case{"a\\b", "\"a\\\\b\""},
                        Case{"l1\nl2\t", "\"l1\\nl2\\t\""}, Case{std::string_view("\x01", 1), "\"\\u{1}\""},
                        Case{"csi\xC2\x9B\xC2\xA0", "\"csi\\u{9b}\xC2\xA0\""}}) {
    EXPECT_EQ(common::debug_quote(c.in), c.out) << c.in;
  }
}

TEST(ErrorTest, EscapeControlsLeavesPrintableTextAsItIs) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Unlike debug_quote, this helper adds no surrounding quotes and passes quotes and backslashes
  // through, escaping only control characters such as ESC and newline.
  for (const auto &c : {Case{"stratum+tcp://pool:3333", "stratum+tcp://pool:3333"}, Case{"a\"b\\c", "a\"b\\c"},
                        Case{"w\x1b[2Jx", "w\\u{1b}[2Jx"}, Case{"l1\nl2", "l1\\nl2"},
                        Case{"csi\xC2\x9B\xC2\xA0", "csi\\u{9b}\xC2\xA0"}}) {
    EXPECT_EQ(common::escape_controls(c.in), c.out) << c.in;
  }
}

} // namespace
