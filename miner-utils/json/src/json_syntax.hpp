/*
 * Number records what parse_number found: kind says which of u, i or f holds the value, and text
 * keeps the number's source bytes so that it can be read again at another precision. found()
 * renders the value for invalid-type and invalid-value messages, printing integers as they are and
 * floats through plain_decimal_point. The messages are shared plain text, and is_digit takes an
 * int so that peek's -1 end marker can be passed to it directly.
 */
#pragma once
// Shared by the reader's source files: the syntax messages and the number a scan yields.

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "miner_utils/lib/float_text.hpp"
#include "miner_utils/lib/json_reader.hpp"

namespace miner_utils::lib {
namespace syntax {

// Arrays and objects may nest this deep; one more level fails.
inline constexpr int MAX_DEPTH = 128;

inline constexpr std::string_view EOF_LIST = "EOF while parsing a list";
inline constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
inline constexpr std::string_view EOF_STRING = "EOF while parsing a string";
inline constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
inline constexpr std::string_view EXPECTED_COLON = "expected `:`";
inline constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
inline constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
inline constexpr std::string_view EXPECTED_IDENT = "expected ident";
inline constexpr std::string_view EXPECTED_VALUE = "expected value";
inline constexpr std::string_view INVALID_ESCAPE = "invalid escape";
inline constexpr std::string_view INVALID_NUMBER = "invalid number";
inline constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
inline constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
inline constexpr std::string_view CONTROL_CHARACTER =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
inline constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
inline constexpr std::string_view TRAILING_COMMA = "trailing comma";
inline constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
inline constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
inline constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

} // namespace syntax

struct JsonReader::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  // A scan made while skipping sets only text, so the other fields keep these defaults.
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;

  [[nodiscard]] std::string found() const {
    switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: break;
    }
    return fmt::format("floating point `{}`", plain_decimal_point(f));
  }
};

} // namespace miner_utils::lib
