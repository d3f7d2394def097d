#include "miner_utils/lib/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::lib {
namespace {

// Arrays and objects may nest this deep; one more level fails.
constexpr int MAX_DEPTH = 128;

// Texts for syntax errors; each is recorded through fail_at and therefore always carries a line
// and column.
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_UNICODE = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view LONE_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view UNEXPECTED_END_OF_HEX = "unexpected end of hex escape";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes a string may not hold unescaped, plus its two special bytes.
bool is_special_in_string(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\'; }

// Returns 0 to 15, or -1 for any other byte, which parse_hex4 reports as an invalid escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Encodes one code point as one to four bytes; callers pass at most 0x10FFFF and never a
// surrogate. For example, 0xE9 gives 0xC3 0xA9.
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

// The lead byte fixes the length, each continuation byte must match 10xxxxxx, and the decoded
// value may not be overlong, above 0x10FFFF, or a surrogate. Lead bytes 0xC0, 0xC1 and 0xF5 upward
// are refused outright, which rules out overlong two-byte forms.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // E0 80 80 decodes to 0, which is below 0x800, so it is overlong and fails.
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Whether a number too large or too small for a double is at least 1 in magnitude: the
// difference between an overflow and an underflow to zero.
bool magnitude_at_least_one(std::string_view number) {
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
      // The exponent is capped at 2^40 so a long run of exponent digits cannot overflow the int64
      // arithmetic.
      exponent = std::min<std::int64_t>(exponent * 10 + (number[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  // The value is at least 1 exactly when its first nonzero digit lands at or above the units place
  // after the exponent. "0.00123e400" gives 1 - 3 + 400 = 398, so it overflows; "1e-400" gives 1 -
  // 0 - 400, so it underflows. An all-zero mantissa leaves first_nonzero at -1 and counts as
  // small.
  return first_nonzero >= 0 && integer_digits - first_nonzero + exponent > 0;
}

} // namespace

// Debug form that prints line and column even when line is 0, unlike the fmt formatter at the end.
std::string debug(const JsonError &e) {
  return fmt::format("Error({}, line: {}, column: {})", common::debug_quote(e.message), e.line, e.column);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

// Joins the accepted names for the message: none, one, two joined by "or", or a comma list. For
// example, x against a, b and c gives "unknown variant `x`, expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> known) {
  if (known.empty()) {
    return fmt::format("unknown variant `{}`, there are no variants", name);
  }
  std::string names;
  if (known.size() == 1) {
    names = fmt::format("`{}`", known[0]);
  } else if (known.size() == 2) {
    names = fmt::format("`{}` or `{}`", known[0], known[1]);
  } else {
    names = "one of ";
    for (std::size_t i = 0; i < known.size(); ++i) {
      names += fmt::format("{}`{}`", i == 0 ? "" : ", ", known[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, names);
}

// Result of parse_number: kind says which of u, i or f holds the value. text is the number's exact
// slice of the input, valid only while that input lives.
struct JsonReader::Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string_view text;

  // Describes the value for invalid type and invalid value messages, e.g. integer `300`; floats
  // are printed through plain_decimal_point.
  [[nodiscard]] std::string found() const {
    switch (kind) {
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: break;
    }
    return fmt::format("floating point `{}`", plain_decimal_point(f));
  }
};

// depth_left_ starts one above MAX_DEPTH because enter decrements before testing, so exactly
// MAX_DEPTH levels open and the next one fails.
JsonReader::JsonReader(std::string_view text, bool set_aside)
    : text_(text), set_aside_(set_aside), depth_left_(MAX_DEPTH + 1) {}

// Bytes come back as 0 to 255, so -1 means only end of text, even for non-ASCII input.
int JsonReader::peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }

// Moves past the four JSON whitespace bytes and returns the next byte without taking it, or -1 at
// the end.
int JsonReader::peek_blank() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      return static_cast<unsigned char>(c);
    }
    ++index_;
  }
  return -1;
}

bool JsonReader::fail_at(std::size_t index, std::string_view message) {
  if (error_) {
    return false;
  }
  JsonError e{std::string(message), 1, 0};
  for (std::size_t k = 0; k < index; ++k) {
    if (text_[k] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  error_ = std::move(e);
  return false;
}

// Places the error at index_, so after a byte has been taken the column is that of the byte just
// read.
bool JsonReader::fail_syntax(std::string_view message) { return fail_at(index_, message); }

// Places the error one past index_, so the column is that of the byte not yet taken; it is clamped
// to the text length at the end.
bool JsonReader::fail_peek(std::string_view message) {
  return fail_at(std::min(text_.size(), index_ + 1), message);
}

bool JsonReader::fail_data(std::string message) {
  if (!error_) {
    error_ = JsonError{std::move(message), 0, 0};
  }
  return false;
}

bool JsonReader::fail_data_here(std::string message) {
  (void)fail_data(std::move(message));
  // Places the error at once at index_, which is just after the offending value when that value
  // was consumed.
  fix_position();
  return false;
}

// Clears the error and records it again, since fail_at ignores calls while any error is held.
void JsonReader::fix_position() {
  if (error_ && error_->line == 0) {
    std::string message = std::move(error_->message);
    error_.reset();
    (void)fail_at(index_, message);
  }
}

// Uses one depth level. close_array, close_object and close_variant call leave for levels taken
// here or through open and open_variant.
bool JsonReader::enter() {
  if (--depth_left_ == 0) {
    return fail_peek(RECURSION_LIMIT);
  }
  return true;
}

// Called after the first letter of null, true or false. "nul" at end of text fails as EOF while
// parsing a value, while "nulx" fails as expected ident.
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
  const std::size_t start = index_;
  const bool negative = peek() == '-';
  if (negative) {
    eat();
  }
  if (index_ >= text_.size()) {
    return fail_syntax(skipping ? INVALID_NUMBER : EOF_VALUE);
  }
  const char first = text_[index_++];
  std::uint64_t significand = 0;
  bool too_long = false;
  // A leading zero must stand alone, so "01" fails with the column on the 1.
  if (first == '0') {
    if (is_digit(peek())) {
      return fail_peek(INVALID_NUMBER);
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      // Tests significand * 10 + digit > UINT64_MAX without overflowing. Once that would happen,
      // further digits are only skipped and the number is read as a float from its text.
      // 18446744073709551615 stays an integer; 18446744073709551616 becomes a float.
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
    // "1." fails; when reading rather than skipping, at the very end of text it fails as EOF while
    // parsing a value instead.
    if (digits == 0) {
      return fail_peek(skipping || peek() >= 0 ? INVALID_NUMBER : EOF_VALUE);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    is_float = true;
    if (peek() == '+' || peek() == '-') {
      eat();
    }
    // The exponent needs at least one digit after its optional sign, so "1e+" fails.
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
  // Skipped numbers stop here unconverted, so they are never out of range.
  if (skipping) {
    return true;
  }
  if (!is_float) {
    // Computes -significand modulo 2^64 as an int64. For example, 5 gives -5 and 2^63 gives
    // INT64_MIN; both are negative, so they stay Signed.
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
  // Out of range is an error only for overflow; an underflow such as 1e-400 becomes a zero with
  // the number's sign.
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

// With fewer than four bytes left, it jumps to the end and reports EOF while parsing a string. A
// non-hex byte fails as invalid escape with the column on that byte.
bool JsonReader::parse_hex4(std::uint32_t &out) {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    return fail_syntax(EOF_STRING);
  }
  out = 0;
  for (int k = 0; k < 4; ++k) {
    const int v = hex_value(text_[index_++]);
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
  std::size_t chunk = index_;
  while (true) {
    // Runs of ordinary bytes are copied as whole chunks; chunk marks where the current run began.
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
      // UTF-8 is checked only when decoding, so a skipped string with bad bytes passes.
      if (out != nullptr && !valid_utf8(*out)) {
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
    // The control byte is taken only when decoding, so the reported column is one further than
    // when the same string is skipped.
    if (out != nullptr) {
      ++index_;
    }
    return fail_syntax(CONTROL_CHARACTER);
  }
}

// Names what actually stands at the current position. Scalars are consumed first, so a syntax
// error inside one takes precedence and the message lands after it. For [ and { nothing is taken,
// and the position is before the bracket.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
  case 'n':
    eat();
    if (!parse_ident("ull")) {
      return false;
    }
    found = "null";
    break;
  case 't':
    eat();
    if (!parse_ident("rue")) {
      return false;
    }
    found = "boolean `true`";
    break;
  case 'f':
    eat();
    if (!parse_ident("alse")) {
      return false;
    }
    found = "boolean `false`";
    break;
  case '"': {
    eat();
    std::string text;
    if (!parse_string(&text)) {
      return false;
    }
    found = "string " + common::debug_quote(text);
    break;
  }
  case '[': found = "sequence"; break;
  case '{': found = "map"; break;
  default: {
    if (peek() != '-' && !is_digit(peek())) {
      return fail_peek(EXPECTED_VALUE);
    }
    Number n;
    if (!parse_number(n, false)) {
      return false;
    }
    found = n.found();
  }
  }
  return fail_data_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Clears out, then decodes one string; any other value becomes an invalid type naming expected.
bool JsonReader::read_text(std::string &out, std::string_view expected) {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c != '"') {
    return fail_invalid_type(expected);
  }
  eat();
  out.clear();
  return parse_string(&out);
}

// out is set from the first letter before the rest is checked, so it changes even when "tru" then
// fails.
bool JsonReader::read_bool(bool &out) {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c == 't' || c == 'f') {
    eat();
    out = c == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  return fail_invalid_type("a boolean");
}

// Floats, including -0, are invalid types; negatives and values above max are invalid values. For
// example, 300 with max 255 and type "u8" gives "invalid value: integer `300`, expected u8".
bool JsonReader::read_unsigned(std::uint64_t &out, std::uint64_t max, std::string_view type) {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c != '-' && !is_digit(c)) {
    return fail_invalid_type(type);
  }
  Number n;
  if (!parse_number(n, false)) {
    return false;
  }
  switch (n.kind) {
  case Number::Kind::Float: return fail_data_here(fmt::format("invalid type: {}, expected {}", n.found(), type));
  case Number::Kind::Signed: return fail_data_here(fmt::format("invalid value: {}, expected {}", n.found(), type));
  case Number::Kind::Unsigned: break;
  }
  if (n.u > max) {
    return fail_data_here(fmt::format("invalid value: {}, expected {}", n.found(), type));
  }
  out = n.u;
  return true;
}

// Non-negative integers up to max come from the unsigned form, negatives must lie in min..max, and
// floats are invalid types.
bool JsonReader::read_signed(std::int64_t &out, std::int64_t min, std::int64_t max, std::string_view type) {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c != '-' && !is_digit(c)) {
    return fail_invalid_type(type);
  }
  Number n;
  if (!parse_number(n, false)) {
    return false;
  }
  switch (n.kind) {
  case Number::Kind::Float: return fail_data_here(fmt::format("invalid type: {}, expected {}", n.found(), type));
  case Number::Kind::Unsigned:
    if (n.u > static_cast<std::uint64_t>(max)) {
      return fail_data_here(fmt::format("invalid value: {}, expected {}", n.found(), type));
    }
    out = static_cast<std::int64_t>(n.u);
    return true;
  case Number::Kind::Signed: break;
  }
  if (n.i < min || n.i > max) {
    return fail_data_here(fmt::format("invalid value: {}, expected {}", n.found(), type));
  }
  out = n.i;
  return true;
}

bool JsonReader::read_f32(float &out) {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c != '-' && !is_digit(c)) {
    return fail_invalid_type("f32");
  }
  Number n;
  if (!parse_number(n, false)) {
    return false;
  }
  switch (n.kind) {
  case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
  case Number::Kind::Signed: out = static_cast<float>(n.i); break;
  case Number::Kind::Float: {
    // From the text, so that the f32 is the nearest one and not a rounded double.
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
    if (res.ec != std::errc{}) {
      // If parsing the text as a float reports an error, the double already parsed is narrowed
      // instead.
      out = static_cast<float>(n.f);
    }
    break;
  }
  }
  return true;
}

bool JsonReader::read_unit() {
  const int c = peek_blank();
  if (c < 0) {
    return fail_peek(EOF_VALUE);
  }
  if (c == 'n') {
    eat();
    return parse_ident("ull");
  }
  return fail_invalid_type("unit");
}

// Fills out, or only validates when out is null. Integers keep their uint64 or int64 kind and
// other numbers become doubles. Arrays and objects recurse, with each level counted by enter.
bool JsonReader::read_any(nlohmann::json *out) {
  const int c = peek_blank();
  switch (c) {
  case -1: return fail_peek(EOF_VALUE);
  case 'n':
  case 't':
  case 'f': {
    eat();
    const std::string_view rest = c == 'n' ? "ull" : (c == 't' ? "rue" : "alse");
    if (!parse_ident(rest)) {
      return false;
    }
    if (out != nullptr) {
      *out = c == 'n' ? nlohmann::json(nullptr) : nlohmann::json(c == 't');
    }
    return true;
  }
  case '"': {
    eat();
    std::string text;
    if (!parse_string(&text)) {
      return false;
    }
    if (out != nullptr) {
      *out = std::move(text);
    }
    return true;
  }
  case '[': {
    if (!enter()) {
      return false;
    }
    eat();
    if (out != nullptr) {
      *out = nlohmann::json::array();
    }
    bool first = true;
    bool ok = true;
    while (true) {
      // Returns 1 for another element, 0 at the closing bracket (not yet taken), or -1 after
      // recording an error.
      const int next = next_element(first);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      nlohmann::json element;
      if (!read_any(out != nullptr ? &element : nullptr)) {
        ok = false;
        break;
      }
      if (out != nullptr) {
        out->push_back(std::move(element));
      }
    }
    return close_array(ok);
  }
  case '{': {
    if (!enter()) {
      return false;
    }
    eat();
    if (out != nullptr) {
      *out = nlohmann::json::object();
    }
    bool first = true;
    bool ok = true;
    std::string key;
    while (true) {
      const int next = next_key(first, key);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      nlohmann::json value;
      if (!colon() || !read_any(out != nullptr ? &value : nullptr)) {
        ok = false;
        break;
      }
      // A repeated key overwrites the earlier value, because operator[] assigns to the existing
      // member.
      if (out != nullptr) {
        (*out)[key] = std::move(value);
      }
    }
    return close_object(ok);
  }
  default: break;
  }
  if (c != '-' && !is_digit(c)) {
    return fail_peek(EXPECTED_VALUE);
  }
  Number n;
  if (!parse_number(n, false)) {
    return false;
  }
  if (out != nullptr) {
    switch (n.kind) {
    case Number::Kind::Unsigned: *out = n.u; break;
    case Number::Kind::Signed: *out = n.i; break;
    case Number::Kind::Float: *out = n.f; break;
    }
  }
  return true;
}

// Returns the exact text of the next value without leading whitespace, after checking it with
// read_any. The slice views the input, and nesting is limited as in read_any.
bool JsonReader::capture_value(std::string_view &out) {
  (void)peek_blank();
  const std::size_t start = index_;
  if (!read_any(nullptr)) {
    return false;
  }
  out = text_.substr(start, index_ - start);
  return true;
}

// Iterative, with the open brackets on a stack: a skipped value may nest without limit.
bool JsonReader::skip_value() {
  // open holds the containers outside the one being read, innermost last. The outermost is never
  // pushed, so closing a container while open is empty ends the value. enclosing is the container
  // whose next element or key is due, or 0 at top level.
  std::string open;
  char enclosing = 0;
  while (true) {
    const int c = peek_blank();
    char frame = 0;
    switch (c) {
    case -1: return fail_peek(EOF_VALUE);
    case 'n':
    case 't':
    case 'f':
      eat();
      if (!parse_ident(c == 'n' ? "ull" : (c == 't' ? "rue" : "alse"))) {
        return false;
      }
      break;
    case '"':
      eat();
      if (!parse_string(nullptr)) {
        return false;
      }
      break;
    case '[':
    case '{':
      // A nested container starts, so its parent moves onto the stack.
      if (enclosing != 0) {
        open += enclosing;
        enclosing = 0;
      }
      eat();
      frame = static_cast<char>(c);
      break;
    default: {
      if (c != '-' && !is_digit(c)) {
        return fail_peek(EXPECTED_VALUE);
      }
      Number n;
      if (!parse_number(n, true)) {
        return false;
      }
    }
    }
    bool accept_comma = false;
    // frame 0 means a scalar just ended. Inside a container, a comma or that container's closer
    // must follow; at top level the value is complete.
    if (frame == 0) {
      if (enclosing != 0) {
        frame = enclosing;
        enclosing = 0;
      } else if (!open.empty()) {
        frame = open.back();
        open.pop_back();
      } else {
        return true;
      }
      accept_comma = true;
    }
    // Takes closers one after another, moving outward: in [[1]], after the 1 the two brackets
    // close the inner array, then the outer one, and return. Right after a container opens, any
    // non-closer is its first element, left for the outer loop.
    while (true) {
      const int next = peek_blank();
      if (next == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
      if (!closes) {
        if (next < 0) {
          return fail_peek(frame == '[' ? EOF_LIST : EOF_OBJECT);
        }
        if (accept_comma) {
          return fail_peek(frame == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
        }
        break;
      }
      eat();
      if (open.empty()) {
        return true;
      }
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }
    // In an object, a key and a colon precede each value, both after the opening brace and after
    // each comma.
    if (frame == '{') {
      const int quote = peek_blank();
      if (quote != '"') {
        return fail_peek(quote < 0 ? EOF_OBJECT : KEY_MUST_BE_STRING);
      }
      eat();
      if (!parse_string(nullptr)) {
        return false;
      }
      const int sep = peek_blank();
      if (sep != ':') {
        return fail_peek(sep < 0 ? EOF_OBJECT : EXPECTED_COLON);
      }
      eat();
    }
    enclosing = frame;
  }
}

bool JsonReader::finish() {
  if (peek_blank() >= 0) {
    return fail_peek(TRAILING_CHARACTERS);
  }
  return true;
}

// Takes an opening brace or bracket the caller accepts and uses one depth level. Anything else
// records EOF or an invalid type naming expected.
JsonReader::Open JsonReader::open(std::string_view expected, bool object, bool array) {
  const int c = peek_blank();
  if (c < 0) {
    (void)fail_peek(EOF_VALUE);
    return Open::Failed;
  }
  if ((c == '{' && object) || (c == '[' && array)) {
    if (!enter()) {
      return Open::Failed;
    }
    eat();
    return c == '{' ? Open::Object : Open::Array;
  }
  (void)fail_invalid_type(expected);
  return Open::Failed;
}

// first stays true until the first element is seen; after that each element needs a comma. "[1,]"
// fails as a trailing comma, and a closing bracket is left for the caller.
int JsonReader::next_element(bool &first) {
  int c = peek_blank();
  if (c == ']') {
    return 0;
  }
  if (c < 0) {
    (void)fail_peek(EOF_LIST);
    return -1;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_blank();
  } else if (first) {
    first = false;
  } else {
    (void)fail_peek(EXPECTED_LIST_COMMA_OR_END);
    return -1;
  }
  if (c == ']') {
    (void)fail_peek(TRAILING_COMMA);
    return -1;
  }
  if (c < 0) {
    (void)fail_peek(EOF_VALUE);
    return -1;
  }
  return 1;
}

// Like next_element, but decodes the key into key; the colon is still to be read with colon before
// the value.
int JsonReader::next_key(bool &first, std::string &key) {
  int c = peek_blank();
  if (c == '}') {
    return 0;
  }
  if (c < 0) {
    (void)fail_peek(EOF_OBJECT);
    return -1;
  }
  if (c == ',' && !first) {
    eat();
    c = peek_blank();
  } else if (first) {
    first = false;
  } else {
    (void)fail_peek(EXPECTED_OBJECT_COMMA_OR_END);
    return -1;
  }
  switch (c) {
  case '"':
    eat();
    key.clear();
    return parse_string(&key) ? 1 : -1;
  case '}': (void)fail_peek(TRAILING_COMMA); return -1;
  case -1: (void)fail_peek(EOF_VALUE); return -1;
  default: (void)fail_peek(KEY_MUST_BE_STRING); return -1;
  }
}

bool JsonReader::colon() {
  const int c = peek_blank();
  if (c == ':') {
    eat();
    return true;
  }
  return fail_peek(c < 0 ? EOF_OBJECT : EXPECTED_COLON);
}

// A comma here means more elements than were read. It is reported as a trailing comma when ]
// follows and as trailing characters otherwise.
bool JsonReader::end_array() {
  const int c = peek_blank();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    return fail_peek(peek_blank() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  return fail_peek(c < 0 ? EOF_LIST : TRAILING_CHARACTERS);
}

// Unlike end_array, a comma is reported as a trailing comma without being taken or looked past.
bool JsonReader::end_object() {
  const int c = peek_blank();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') {
    return fail_peek(TRAILING_COMMA);
  }
  return fail_peek(c < 0 ? EOF_OBJECT : TRAILING_CHARACTERS);
}

// Gives back the depth level whether or not the contents parsed; contents_ok false means an error
// is already recorded.
bool JsonReader::close_array(bool contents_ok) {
  leave();
  if (contents_ok) {
    return end_array();
  }
  if (error_->line == 0) {
    // The bracket is taken before the error gets its position; a failure to find it does not count.
    JsonError pending = std::move(*error_);
    error_.reset();
    (void)end_array();
    error_ = std::move(pending);
    fix_position();
  }
  return false;
}

// Mirrors close_array: a data error without a position is placed after the closing brace when one
// follows.
bool JsonReader::close_object(bool contents_ok) {
  leave();
  if (contents_ok) {
    return end_object();
  }
  if (error_->line == 0) {
    JsonError pending = std::move(*error_);
    error_.reset();
    (void)end_object();
    error_ = std::move(pending);
    fix_position();
  }
  return false;
}

bool JsonReader::no_more_elements(std::size_t count, std::string_view expected) {
  if (!set_aside_ || peek_blank() != ',') {
    return true;
  }
  std::size_t total = count;
  bool first = false;
  while (true) {
    const int next = next_element(first);
    if (next < 0) {
      return false;
    }
    if (next == 0) {
      break;
    }
    if (!skip_value()) {
      return false;
    }
    ++total;
  }
  return fail_data(invalid_length(total, expected));
}

// A bare string gives Name. An object gives Object with one depth level used, after reading its
// first key as the name; its colon is not yet taken.
JsonReader::Variant JsonReader::open_variant(std::string &name) {
  const int c = peek_blank();
  if (c == '{') {
    if (!enter()) {
      return Variant::Failed;
    }
    eat();
    return read_text(name, "variant identifier") ? Variant::Object : Variant::Failed;
  }
  if (c == '"') {
    return read_text(name, "variant identifier") ? Variant::Name : Variant::Failed;
  }
  (void)fail_peek(c < 0 ? EOF_VALUE : EXPECTED_VALUE);
  return Variant::Failed;
}

// After leave, only the closing brace may follow, so a second key fails with expected value.
bool JsonReader::close_variant() {
  leave();
  const int c = peek_blank();
  if (c == '}') {
    eat();
    return true;
  }
  return fail_syntax(c < 0 ? EOF_OBJECT : EXPECTED_VALUE);
}

} // namespace miner_utils::lib

fmt::format_context::iterator fmt::formatter<miner_utils::lib::JsonError>::format(const miner_utils::lib::JsonError &e,
                                                                                    format_context &ctx) const {
  if (e.line == 0) {
    return fmt::format_to(ctx.out(), "{}", e.message);
  }
  return fmt::format_to(ctx.out(), "{} at line {} column {}", e.message, e.line, e.column);
}
