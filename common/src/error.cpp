/*
 * Builds error chains with their causes and prints them, and escapes control characters in text
 * for display, with or without surrounding quotes.
 */
#include "common/error.hpp"

#include "common/utf8.hpp"

namespace common {

// The outer text becomes the new message and the old message the first cause, ahead of the older
// causes; this object is left moved-from.
Error Error::context(std::string outer) && {
  Error wrapped(std::move(outer));
  wrapped.causes_.reserve(causes_.size() + 1);
  wrapped.causes_.push_back(std::move(message_));
  for (auto &cause : causes_) {
    wrapped.causes_.push_back(std::move(cause));
  }
  return wrapped;
}

std::string Error::debug() const {
  std::string out = message_;
  if (causes_.empty()) {
    return out;
  }
  out += "\n\nCaused by:";
  // A single cause prints unnumbered; two or more are numbered from 0, as "\n    0: a\n    1: b".
  if (causes_.size() == 1) {
    out += "\n    " + causes_.front();
    return out;
  }
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i, causes_[i]);
  }
  return out;
}

namespace {

// Appends `text` with its control characters escaped, and its quotes and backslashes too when
// `quoted`.
void append_escaped(std::string &out, std::string_view text, bool quoted) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (common::control_character_length(text, i) == 2) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
      continue;
    }
    switch (c) {
    // Quotes and backslashes are escaped only inside debug_quote, so escape_controls leaves them
    // as they are.
    case '"': out += quoted ? "\\\"" : "\""; break;
    case '\\': out += quoted ? "\\\\" : "\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (byte < 0x20 || byte == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", byte);
      } else {
        out += c;
      }
    }
  }
}

} // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true);
  out += '"';
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  append_escaped(out, text, false);
  return out;
}

} // namespace common
