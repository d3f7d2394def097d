#pragma once
// Hexadecimal as the pool sends it and as shares go back.
//
//   decode_hex("0a1B")   -> 0A 1B
//   decode_hex("abc")    -> "Odd number of digits" (the length is checked before any digit)
//   decode_hex("0g")     -> "Invalid character 'g' at position 1"
//   decode_hash32("0x" + 64 digits, blanks anywhere after the prefix) -> 32 bytes
//   decode_hash32(62 digits) -> "Invalid input length"
//   encode_hex({0x0A, 0x1B}) -> "0a1b"
//
// A character in an error is shown in single quotes; control characters, the quote and the
// backslash as escapes ('\n', '\'', '\u{1b}'). Bytes 0x80 and above are shown as the character
// of that code point.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrom::controller::miner::bitcoin_bm19 {

struct HexError {
  enum class Kind : std::uint8_t {
    OddLength,
    InvalidCharacter, // payload: the byte and its offset in the text
    InvalidLength,
  };
  Kind kind = Kind::OddLength;
  std::uint8_t character = 0;
  std::size_t position = 0;

  friend bool operator==(const HexError &, const HexError &) = default;
};

// The display text.
[[nodiscard]] std::string message(const HexError &e);
// OddLength, InvalidCharacter { c: 'g', index: 1 }, InvalidLength
[[nodiscard]] std::string debug(const HexError &e);

// Digits 0-9, a-f, A-F in pairs, high nibble first; no prefix, no blanks. "" gives no bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, HexError> decode_hex(std::string_view text);

// Exactly 32 bytes: an optional leading "0x" (lower-case x), then 64 digits of either case with
// space, tab, CR and LF skipped anywhere. Too few digits, an odd count, or anything but those
// blanks after the 64th digit is InvalidLength; positions count from after the "0x".
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, HexError> decode_hash32(std::string_view text);

// Lower-case, two digits per byte, in the order given.
[[nodiscard]] std::string encode_hex(std::span<const std::uint8_t> bytes);

} // namespace kestrom::controller::miner::bitcoin_bm19

template <>
struct fmt::formatter<kestrom::controller::miner::bitcoin_bm19::HexError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const kestrom::controller::miner::bitcoin_bm19::HexError &e,
                                  format_context &ctx) const;
};
