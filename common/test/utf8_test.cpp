/*
 * Tests the UTF-8 helpers against byte strings at each rule's boundary. It checks whether
 * `valid_utf8` accepts a string, the exact text `utf8_error` gives for a rejected one, and how
 * `utf8_lossy` puts replacement characters in place of bad bytes. The error text names either the
 * length of the bad sequence and its start index, or an incomplete sequence and its start index.
 * For example, "ab" followed by a broken three-byte sequence reports index 2, the first byte after
 * "ab".
 */
#include "common/utf8.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_view_literals;

// Each case at the edge of a rule: the last code point allowed and the first one refused.
TEST(Utf8Test, WellFormedOnlyAsTheUnicodeStandardDefinesIt) {
  // One input with its expected verdict. `error` stays empty for valid input.
  struct Case {
    std::string_view text;
    bool valid;
    std::string error; // utf8_error's text when invalid
  };
  // The embedded NUL case uses the sv suffix so the string keeps its full length instead of
  // stopping at the zero byte.
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, ""},
      {"a\0b"sv, true, ""},
      {"\x7f", true, ""},
      {"\xc3\xa9", true, ""},
      {"\xe2\x82\xac", true, ""},
      {"\xf0\x9f\x98\x80", true, ""},
      {"\xc2\x80", true, ""},         // U+0080, the first two-byte code point
      {"\xe0\xa0\x80", true, ""},     // U+0800
      {"\xed\x9f\xbf", true, ""},     // U+D7FF, below the surrogates
      {"\xee\x80\x80", true, ""},     // U+E000, above them
      {"\xf0\x90\x80\x80", true, ""}, // U+10000
      {"\xf4\x8f\xbf\xbf", true, ""}, // U+10FFFF, the last code point
      {"\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", false, "invalid utf-8 sequence of 1 bytes from index 0"}, // overlong '/'
      {"\xc1\xbf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x80\xaf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe0\x9f\xbf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf0\x8f\xbf\xbf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"}, // a surrogate
      {"\xed\xbf\xbf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf4\x90\x80\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"}, // past U+10FFFF
      {"\xf5\x80\x80\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf7\xbf\xbf\xbf", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf8\x88\x80\x80", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xff", false, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xe2\x82x", false, "invalid utf-8 sequence of 2 bytes from index 2"},
      {"ab\xf0\x9f\x98x", false, "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xc3", false, "incomplete utf-8 byte sequence from index 0"},
      {"ab\xe2\x82", false, "incomplete utf-8 byte sequence from index 2"},
      {"\xf0\x9f\x98", false, "incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto &c : cases) {
    // Spells the input as hex byte pairs separated by spaces, so a failing expectation names the
    // bytes that caused it.
    const auto bytes = fmt::format("{:02x}", fmt::join(c.text, " "));
    EXPECT_EQ(common::valid_utf8(c.text), c.valid) << bytes;
    // value_or("") turns "no error" into empty text, so valid and invalid cases are checked by the
    // same comparison.
    EXPECT_EQ(common::utf8_error(c.text).value_or(""), c.error) << bytes;
  }
}

// The expected outputs show the rule. A truncated sequence, however long, becomes one replacement
// character. Each byte of a sequence refused at its first byte becomes a replacement character of
// its own, so the two-byte case yields two.
TEST(Utf8Test, LossyTextReplacesEachMaximalIllFormedPart) {
  EXPECT_EQ(common::utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(common::utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(common::utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(common::utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
}

} // namespace
