/*
 * Converts between byte vectors and hex text, two digits per byte with the high nibble first.
 */
#include "sim/hex.hpp"

#include "common/hex.hpp"

namespace sim {

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // An odd length or any non-hex digit fails the whole parse with nullopt, never returning a
  // partial vector.
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = common::hex_digit_value(text[i]);
    const int low = common::hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  // Output is always lowercase, so 0xA5 becomes "a5".
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0xF];
  }
  return text;
}

} // namespace sim
