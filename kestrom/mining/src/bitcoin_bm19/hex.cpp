/*
 * Decodes and encodes hex for the mining code, and reports hex errors in two text forms: a
 * readable message and a debug form. decode_hex accepts any even-length string of digits.
 * decode_hash32 accepts exactly 64 digits with blanks anywhere and an optional "0x" prefix. Errors
 * carry the offending byte and its position, which both texts print through char_literal. The fmt
 * formatter prints the readable message.
 */
#include "kestrom/controller/miner/bitcoin_bm19/hex.hpp"

#include "common/hex.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

namespace {

constexpr std::size_t HASH_DIGITS = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The byte as a quoted character; a byte of 0x80 and above stands for the code point of its value.
std::string char_literal(std::uint8_t b) {
  // Quotes, backslashes and the usual escapes come first, so they never reach the generic branches
  // below.
  switch (b) {
  case '\0': return R"('\0')";
  case '\t': return R"('\t')";
  case '\r': return R"('\r')";
  case '\n': return R"('\n')";
  case '\'': return R"('\'')";
  case '\\': return R"('\\')";
  default: break;
  }
  // Control characters, the no-break space and the soft hyphen do not print.
  if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) {
    return fmt::format("'\\u{{{:x}}}'", b);
  }
  if (b < 0x80) {
    return fmt::format("'{}'", static_cast<char>(b));
  }
  // The byte is taken as a code point below 0x100 and written as two UTF-8 bytes, e.g. 0xE9
  // becomes C3 A9.
  const char utf8[] = {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
  return fmt::format("'{}'", std::string_view(utf8, 2));
}

HexError invalid_character(std::string_view text, std::size_t position) {
  return HexError{HexError::Kind::InvalidCharacter, static_cast<std::uint8_t>(text[position]), position};
}

} // namespace

std::string message(const HexError &e) {
  switch (e.kind) {
  case HexError::Kind::OddLength: return "Odd number of digits";
  case HexError::Kind::InvalidCharacter:
    return fmt::format("Invalid character {} at position {}", char_literal(e.character), e.position);
  // Breaking out lets InvalidLength, and any value outside the listed kinds, share the fallback
  // text below.
  case HexError::Kind::InvalidLength: break;
  }
  return "Invalid input length";
}

std::string debug(const HexError &e) {
  switch (e.kind) {
  case HexError::Kind::OddLength: return "OddLength";
  case HexError::Kind::InvalidCharacter:
    return fmt::format("InvalidCharacter {{ c: {}, index: {} }}", char_literal(e.character), e.position);
  case HexError::Kind::InvalidLength: return "InvalidLength";
  }
  return "InvalidLength";
}

std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text) {
  // Length is checked before any digit, so "0g1" reports OddLength rather than the bad character.
  if (text.size() % 2 != 0) {
    return std::unexpected(HexError{HexError::Kind::OddLength});
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = common::hex_digit_value(text[i]);
    if (high < 0) {
      return std::unexpected(invalid_character(text, i));
    }
    const int low = common::hex_digit_value(text[i + 1]);
    if (low < 0) {
      // Positions index into the input string, so in "0g" the error points at 1.
      return std::unexpected(invalid_character(text, i + 1));
    }
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

std::expected<std::array<std::uint8_t, 32>, HexError> decode_hash32(std::string_view text) {
  // Only a lowercase "0x" prefix is stripped, and reported positions then count from after it.
  if (text.starts_with("0x")) {
    text.remove_prefix(2);
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_blank(text[i])) {
      continue;
    }
    // A 65th digit is refused before it is even checked as hex, so overlong input always reports
    // InvalidLength.
    if (digits == HASH_DIGITS) {
      return std::unexpected(HexError{HexError::Kind::InvalidLength});
    }
    const int value = common::hex_digit_value(text[i]);
    if (value < 0) {
      return std::unexpected(invalid_character(text, i));
    }
    auto &byte = out[digits / 2];
    // An even digit sets the high nibble and an odd one ORs in the low nibble; "ab" yields 0xAB.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? value << 4 : byte | value);
    ++digits;
  }
  if (digits != HASH_DIGITS) {
    return std::unexpected(HexError{HexError::Kind::InvalidLength});
  }
  return out;
}

std::string encode_hex(std::span<const std::uint8_t> bytes) {
  // Output is always lowercase.
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

} // namespace kestrom::controller::miner::bitcoin_bm19

auto fmt::formatter<kestrom::controller::miner::bitcoin_bm19::HexError>::format(
    const kestrom::controller::miner::bitcoin_bm19::HexError &e, format_context &ctx) const
    -> format_context::iterator {
  return fmt::formatter<std::string_view>::format(kestrom::controller::miner::bitcoin_bm19::message(e), ctx);
}
