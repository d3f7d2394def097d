#pragma once
// Number fields of Linux's text messages. Strict: no leading blanks, signs or "0x".

#include <cstdint>

namespace portwright::core {

[[nodiscard]] constexpr bool is_lower_hex_digit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
}

// Up to `max_digits` hexadecimal digits of either case at `text`; false when `text` does not start with one.
[[nodiscard]] bool parse_hex(const char *text, unsigned max_digits, std::uint32_t &value);

// The decimal digits at `text`, up to the first other character; a value past 32 bits reads as 0xFFFFFFFF.
// False when `text` does not start with a digit.
[[nodiscard]] bool parse_decimal(const char *text, std::uint32_t &value);

// Whether the zero-terminated `text` begins with `prefix`.
[[nodiscard]] bool starts_with(const char *text, const char *prefix);

} // namespace portwright::core
