#include "miner_utils/lib/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "json_syntax.hpp"

namespace miner_utils::lib {

using namespace syntax;

std::string debug(const JsonError &e) {
  return fmt::format("Error({}, line: {}, column: {})", common::debug_quote(e.message), e.line, e.column);
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t count, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", count, expected);
}

// Lists the known names by count: none, one, two joined by "or", or three and more as "one of"
// followed by the comma-separated names.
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

// depth_left_ starts one above MAX_DEPTH so that enter fails only when it reaches zero: with
// MAX_DEPTH 128, 128 open levels pass and the 129th fails.
JsonReader::JsonReader(std::string_view text, bool set_aside)
    : text_(text), set_aside_(set_aside), depth_left_(MAX_DEPTH + 1) {}

// Returns the byte at the index as 0..255, or -1 at the end of the text, without moving the index.
int JsonReader::peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }

// Skips space, newline, tab and carriage return, then leaves the index on the next byte and
// returns it as peek does.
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

bool JsonReader::fail_syntax(std::string_view message) { return fail_at(index_, message); }

// Reports one past the index, clamped to the text size, so the column includes the offending byte
// itself.
bool JsonReader::fail_peek(std::string_view message) { return fail_at(std::min(text_.size(), index_ + 1), message); }

bool JsonReader::fail_data(std::string message) {
  if (!error_) {
    error_ = JsonError{std::move(message), 0, 0};
  }
  return false;
}

bool JsonReader::fail_data_here(std::string message) {
  (void)fail_data(std::move(message));
  fix_position();
  return false;
}

void JsonReader::fix_position() {
  if (error_ && error_->line == 0) {
    std::string message = std::move(error_->message);
    error_.reset();
    (void)fail_at(index_, message);
  }
}

// Runs before the bracket is eaten, so the recursion error from fail_peek counts the bracket in
// its column.
bool JsonReader::enter() {
  if (--depth_left_ == 0) {
    return fail_peek(RECURSION_LIMIT);
  }
  return true;
}

// Consumes the whole value it sees so the message can name it; for example, 7 where a boolean is
// wanted gives "invalid type: integer `7`, expected a boolean", placed after the 7. A syntax error
// inside that value is kept instead, because fail_at keeps the first error.
bool JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
  case 'n':
  case 't':
  case 'f': {
    // The literal's rest must follow before its type can be named.
    struct Literal {
      char first;
      std::string_view rest;
      std::string_view found;
    };
    static constexpr Literal LITERALS[] = {
        {'n', "ull", "null"}, {'t', "rue", "boolean `true`"}, {'f', "alse", "boolean `false`"}};
    const char first = static_cast<char>(peek());
    const auto &literal =
        *std::find_if(std::begin(LITERALS), std::end(LITERALS), [first](const Literal &l) { return l.first == first; });
    eat();
    if (!parse_ident(literal.rest)) {
      return false;
    }
    found = literal.found;
    break;
  }
  case '"': {
    eat();
    std::string text;
    if (!parse_string(&text)) {
      return false;
    }
    found = "string " + common::debug_quote(text);
    break;
  }
  // Brackets are not consumed, so the error's column stops just before the bracket.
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

// out is cleared only once a quote is seen, so a value of the wrong type leaves out as it was.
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

// The rest of the word must match, so "tru" at the end of the text fails with an EOF error and
// "trux" fails with "expected ident".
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

// A float is a type error, while a negative integer or one above max is a value error. max is
// inclusive: with max 255, the text 256 fails with "invalid value: integer `256`".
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

// Unsigned results come only from text without a minus sign, so they are checked against max
// alone; Signed results are checked against both bounds.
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

// Integers are converted straight to float; floats are read again from their source text.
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
    // When from_chars fails, for example because the value is out of float range, the double from
    // the scan is narrowed instead.
    if (res.ec != std::errc{}) {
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

// When out is null, nested values are also read with null, so a value that is only checked builds
// no tree. With Repeats::Refused, a key seen twice in one object is a data error; otherwise a
// later value overwrites the earlier one under the same key.
bool JsonReader::read_any(nlohmann::json *out, Repeats repeats) {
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
      // next_element returns 1 when an element follows, 0 at ']' and a negative value after an
      // error.
      const int next = next_element(first);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      nlohmann::json element;
      if (!read_any(out != nullptr ? &element : nullptr, repeats)) {
        ok = false;
        break;
      }
      if (out != nullptr) {
        out->push_back(std::move(element));
      }
    }
    // Even after a failed element, close_array takes the ']' so that an unplaced data error lands
    // after the array.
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
    // Holds the keys of this object only, so the same key in a nested object is not a repeat.
    std::set<std::string, std::less<>> keys;
    while (true) {
      const int next = next_key(first, key);
      if (next <= 0) {
        ok = next == 0;
        break;
      }
      // The repeat is caught before the colon and value are read, so the error is placed at the
      // end of the object.
      if (repeats == Repeats::Refused && !keys.insert(key).second) {
        ok = fail_data(duplicate_field(key));
        break;
      }
      nlohmann::json value;
      if (!colon() || !read_any(out != nullptr ? &value : nullptr, repeats)) {
        ok = false;
        break;
      }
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

// The start is taken after the blanks, so the captured slice begins at the value's first byte and
// ends right after its last.
bool JsonReader::capture_value(std::string_view &out) {
  (void)peek_blank();
  const std::size_t start = index_;
  if (!read_any(nullptr)) {
    return false;
  }
  out = text_.substr(start, index_ - start);
  return true;
}

} // namespace miner_utils::lib

fmt::format_context::iterator fmt::formatter<miner_utils::lib::JsonError>::format(const miner_utils::lib::JsonError &e,
                                                                                  format_context &ctx) const {
  if (e.line == 0) {
    return fmt::format_to(ctx.out(), "{}", e.message);
  }
  return fmt::format_to(ctx.out(), "{} at line {} column {}", e.message, e.line, e.column);
}
