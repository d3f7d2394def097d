// The structure part of the reader: arrays, objects and enum values, and skipped values.

#include "json_syntax.hpp"

namespace miner_utils::lib {

using namespace syntax;

// Iterative, with the open brackets on a stack: a skipped value may nest without limit.
bool JsonReader::skip_value() {
  // open holds the bracket bytes of the outer levels. enclosing is the level whose member is being
  // read, kept off the stack while scalars are read.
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
      // Before a nested bracket is entered, the current level is pushed onto the stack.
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
    // A nonzero frame here means a bracket was just opened, so its first member needs no comma and
    // it may close at once. After a complete value, frame becomes the level the value sits in, and
    // a comma or a closer must follow.
    bool accept_comma = false;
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
    // Each closer pops one more level and ends the skip once the stack is empty; a comma leaves
    // the loop so the next member is read.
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
    // In an object, every member starts with a string key and a colon, which are checked before
    // its value.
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

// Only blanks may follow the top-level value.
bool JsonReader::finish() {
  if (peek_blank() >= 0) {
    return fail_peek(TRAILING_CHARACTERS);
  }
  return true;
}

// A bracket is opened only where its flag allows it; any other value, including a bracket that is
// not allowed, becomes an invalid-type error that names expected.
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

// Returns 0 at the closer, -1 after failing and 1 when a member follows. A comma is required
// before every member except the first, and first is cleared once the first member is seen.
int JsonReader::next_member(bool &first, char close, std::string_view eof_text, std::string_view expected_text) {
  const int c = peek_blank();
  if (c == close) {
    return 0;
  }
  if (c < 0) {
    (void)fail_peek(eof_text);
    return -1;
  }
  if (c == ',' && !first) {
    eat();
    (void)peek_blank();
  } else if (first) {
    first = false;
  } else {
    (void)fail_peek(expected_text);
    return -1;
  }
  return 1;
}

int JsonReader::next_element(bool &first) {
  if (const int next = next_member(first, ']', EOF_LIST, EXPECTED_LIST_COMMA_OR_END); next <= 0) {
    return next;
  }
  const int c = peek();
  // A closer right after a comma is reported as a trailing comma.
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

int JsonReader::next_key(bool &first, std::string &key) {
  if (const int next = next_member(first, '}', EOF_OBJECT, EXPECTED_OBJECT_COMMA_OR_END); next <= 0) {
    return next;
  }
  const int c = peek();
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

bool JsonReader::end_array() {
  const int c = peek_blank();
  if (c == ']') {
    eat();
    return true;
  }
  // A comma here means more elements follow than were read. It is called a trailing comma only
  // when ']' comes right after it.
  if (c == ',') {
    eat();
    return fail_peek(peek_blank() == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  return fail_peek(c < 0 ? EOF_LIST : TRAILING_CHARACTERS);
}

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

// Needs error_ to be set whenever contents_ok is false.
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

// Only acts with set_aside_ and a comma ahead. It skips the remaining elements while counting
// them, then fails with the total; for example, 2 elements read from "[1,2,3]" gives "invalid
// length 3". first is false so that a comma is required first.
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

// A variant is either a bare string name or an object whose first key is the name; for Object, the
// index is left just after that key.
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

// Only a single key is allowed, so the object must close right after its value.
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
