/*
 * Parses fixed-width hex, saturating decimal and prefix tests over zero-terminated text; the
 * parsers write their output only when at least one digit was read.
 */
#include "portwright_core/parse.hpp"

namespace portwright::core {
namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') {
    return ch - '0';
  }
  if (ch >= 'a' && ch <= 'f') {
    return ch - 'a' + 10;
  }
  if (ch >= 'A' && ch <= 'F') {
    return ch - 'A' + 10;
  }
  return -1;
}

} // namespace

bool parse_hex(const char *text, unsigned max_digits, std::uint32_t &value) {
  std::uint32_t result = 0;
  unsigned digits = 0;
  // Stops at max_digits or at the first non-hex character, the terminator included, so "1fZ" with
  // max 8 yields 0x1f.
  for (; digits < max_digits && hex_value(text[digits]) >= 0; ++digits) {
    result = result << 4 | static_cast<std::uint32_t>(hex_value(text[digits]));
  }
  if (digits == 0) {
    return false;
  }
  value = result;
  return true;
}

bool parse_decimal(const char *text, std::uint32_t &value) {
  if (*text < '0' || *text > '9') {
    return false;
  }
  std::uint32_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const auto digit = static_cast<std::uint32_t>(*text - '0');
    // Saturates instead of wrapping: in "4294967296" the last step has 429496729 above (0xFFFFFFFF
    // - 6) / 10, so the result stays 0xFFFFFFFF.
    result = result > (0xFFFFFFFFU - digit) / 10 ? 0xFFFFFFFFU : result * 10 + digit;
  }
  value = result;
  return true;
}

bool starts_with(const char *text, const char *prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) {
      return false;
    }
  }
  return true;
}

} // namespace portwright::core
