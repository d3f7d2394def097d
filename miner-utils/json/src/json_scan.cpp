// The scanning part of the reader: literals, numbers and strings, with their positions.

#include <charconv>
#include <limits>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "json_syntax.hpp"

namespace miner_utils::lib {
namespace {

using namespace syntax;

// Bytes a string may not hold unescaped, plus its two special bytes.
bool is_special_in_string(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// Encodes a code point as 1 to 4 UTF-8 bytes chosen by its range; for example, 0xE9 is below 0x800
// and becomes 0xC3 0xA9. The callers pass at most 0x10FFFF, the largest value a surrogate pair
// yields.
void append_utf8(std::string &out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Whether a number too large or too small for a double is at least 1 in magnitude: the
// difference between an overflow and an underflow to zero.
bool magnitude_at_least_one(std::string_view number) {
  // The number's leading digit sits at place integer_digits - first_nonzero + exponent, and the
  // value is at least 1 when that place is positive. For "0.05e400" the count is 1 - 2 + 400 = 399
  // > 0, an overflow; for "5e-400" it is 1 - 0 - 400 < 0, an underflow.
  std::int64_t integer_digits = 0;
  std::int64_t first_nonzero = -1; // position among all mantissa digits
  std::int64_t position = 0;
  std::size_t i = number.front() == '-' ? 1 : 0;
  bool fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      fraction = true;
      continue;
    }
    if (!fraction) {
      ++integer_digits;
    }
    if (number[i] != '0' && first_nonzero < 0) {
      first_nonzero = position;
    }
    ++position;
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (number[i] == '+' || number[i] == '-') {
      negative = number[i] == '-';
      ++i;
    }
    for (; i < number.size(); ++i) {
      // Clamped at 2^40 so that a very long exponent cannot overflow the sum.
      exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  // A mantissa made only of zeros counts as below 1.
  return first_nonzero >= 0 && integer_digits - first_nonzero + exponent > 0;
}

} // namespace

// Matches the rest of a literal whose first byte the caller has already eaten. The index moves
// past a mismatched byte, so the error column includes that byte.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) {
      return fail_syntax(EOF_VALUE);
    }
    if (text_[index_++] != expected) {
      return fail_syntax(EXPECTED_IDENT);
    }
  }
  return true;
}

// Takes a number at '-' or a digit. `skipping` follows the rules of a value that is only
// checked: an end of text inside the number is then "invalid number".
bool JsonReader::parse_number(Number &out, bool skipping) {
  // start is taken before the sign, so out.text keeps the minus.
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) {
    eat();
  }
  if (index_ >= text_.size()) {
    return fail_syntax(skipping ? INVALID_NUMBER : EOF_VALUE);
  }
  const char first = text_[index_++];
  // Digits are accumulated only while the result fits in a uint64; after that they are just
  // consumed, too_long makes the number a float, and its value comes from the text.
  std::uint64_t significand = 0;
  bool too_long = false;
  // A leading zero may not be followed by another digit, so "01" fails.
  if (first == '0') {
    if (is_digit(peek())) {
      return fail_peek(INVALID_NUMBER);
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (!too_long && significand > (MAX - digit) / 10) {
        too_long = true;
      }
      if (!too_long) {
        significand = significand * 10 + digit;
      }
      eat();
    }
  } else {
    return fail_syntax(INVALID_NUMBER);
  }
  bool is_float = too_long;
  if (peek() == '.') {
    eat();
    is_float = true;
    std::size_t digits = 0;
    while (is_digit(peek())) {
      eat();
      ++digits;
    }
    if (digits == 0) {
      // A dot with no digits after it is an invalid number. Only a full parse that reaches the end
      // of the text reports an EOF error instead.
      return fail_peek(skipping || peek() >= 0 ? INVALID_NUMBER : EOF_VALUE);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    is_float = true;
    if (peek() == '+' || peek() == '-') {
      eat();
    }
    if (index_ >= text_.size()) {
      return fail_syntax(skipping ? INVALID_NUMBER : EOF_VALUE);
    }
    if (!is_digit(static_cast<unsigned char>(text_[index_++]))) {
      return fail_syntax(INVALID_NUMBER);
    }
    while (is_digit(peek())) {
      eat();
    }
  }
  out.text = text_.substr(start, index_ - start);
  if (skipping) {
    return true;
  }
  if (!is_float) {
    // Two's-complement negation: significand 5 gives -5, which is Signed, and 2^63 gives the i64
    // minimum. Significand 0 gives 0, and 2^63+1 wraps to 2^63-1; both are non-negative and go to
    // the Float branch.
    const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
    if (!negative) {
      out.kind = Number::Kind::Unsigned;
      out.u = significand;
    } else if (negated >= 0) {
      // -0 and values below the i64 range are floats.
      out.kind = Number::Kind::Float;
      out.f = -static_cast<double>(significand);
    } else {
      out.kind = Number::Kind::Signed;
      out.i = negated;
    }
    return true;
  }
  double value = 0.0;
  const auto res = std::from_chars(out.text.data(), out.text.data() + out.text.size(), value);
  // from_chars reports both overflow and underflow as out of range; an underflow becomes a zero
  // with the number's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(out.text)) {
      return fail_syntax(NUMBER_OUT_OF_RANGE);
    }
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::Float;
  out.f = value;
  return true;
}

// With fewer than four bytes left, the index jumps to the end so that the EOF error is reported
// there.
bool JsonReader::parse_hex4(std::uint32_t &out) {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail_syntax(EOF_STRING);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = common::hex_digit_value(text_[index_++]);
    if (v < 0) {
      return fail_syntax(INVALID_ESCAPE);
    }
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

bool JsonReader::parse_escape(std::string *out) {
  if (index_ >= text_.size()) {
    return fail_syntax(EOF_STRING);
  }
  const char c = text_[index_++];
  char plain = 0;
  switch (c) {
  case '"': plain = '"'; break;
  case '\\': plain = '\\'; break;
  case '/': plain = '/'; break;
  case 'b': plain = '\b'; break;
  case 'f': plain = '\f'; break;
  case 'n': plain = '\n'; break;
  case 'r': plain = '\r'; break;
  case 't': plain = '\t'; break;
  case 'u': {
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) {
      return false;
    }
    // A low surrogate may not come first; a high surrogate must be followed at once by a
    // backslash, a u and a low surrogate.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail_syntax(LONE_SURROGATE);
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char expected : {'\\', 'u'}) {
        if (index_ >= text_.size()) {
          return fail_syntax(EOF_STRING);
        }
        if (text_[index_++] != expected) {
          return fail_syntax(UNEXPECTED_END_OF_HEX);
        }
      }
      std::uint32_t low = 0;
      if (!parse_hex4(low)) {
        return false;
      }
      if (low < 0xDC00 || low > 0xDFFF) {
        return fail_syntax(LONE_SURROGATE);
      }
      // For example, D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600.
      cp = (((cp - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
    }
    if (out != nullptr) {
      append_utf8(*out, cp);
    }
    return true;
  }
  default: return fail_syntax(INVALID_ESCAPE);
  }
  if (out != nullptr) {
    *out += plain;
  }
  return true;
}

// After the opening quote. With `out` null the string is only checked, as a skipped value is.
bool JsonReader::parse_string(std::string *out) {
  // Each unescaped run is added with one append, from chunk up to the special byte. Escapes append
  // their own bytes and restart the chunk after them. UTF-8 is checked once, on the whole decoded
  // string, and only when the string is kept.
  std::size_t chunk = index_;
  while (true) {
    while (index_ < text_.size() && !is_special_in_string(text_[index_])) {
      ++index_;
    }
    if (index_ >= text_.size()) {
      return fail_syntax(EOF_STRING);
    }
    if (out != nullptr) {
      out->append(text_.substr(chunk, index_ - chunk));
    }
    const char c = text_[index_];
    if (c == '"') {
      ++index_;
      if (out != nullptr && !common::valid_utf8(*out)) {
        return fail_syntax(INVALID_UNICODE);
      }
      return true;
    }
    if (c == '\\') {
      ++index_;
      if (!parse_escape(out)) {
        return false;
      }
      chunk = index_;
      continue;
    }
    if (out != nullptr) {
      ++index_;
    }
    return fail_syntax(CONTROL_CHARACTER);
  }
}

} // namespace miner_utils::lib
