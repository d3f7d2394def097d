#pragma once
// Error conventions shared by every library.
//
// Each library has its own error type with a fixed display text (its fmt::formatter) and a
// debug form (`debug()`); operations return std::expected<T, ThatError>. Where errors of
// several libraries meet, `common::Error` carries a message and the chain of its causes.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace common {

// A general error: a message and the causes that led to it, innermost last.
class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Wraps this error in a new outer message; the old message becomes the first cause.
  [[nodiscard]] Error context(std::string outer) &&;

  [[nodiscard]] const std::string &message() const { return message_; }
  [[nodiscard]] const std::vector<std::string> &causes() const { return causes_; }

  // The message, a blank line, "Caused by:" and the causes, one numbered line each.
  [[nodiscard]] std::string debug() const;

private:
  std::string message_;
  std::vector<std::string> causes_;
};

// Any error with a display text becomes a general error with that text as its message.
template <typename E> [[nodiscard]] Error to_error(const E &e) { return Error(fmt::format("{}", e)); }

template <typename T> using Result = std::expected<T, Error>;

// Writes a string payload the way debug texts show it: quoted, with quotes, backslashes and
// control characters (C0, DEL and C1) escaped.
[[nodiscard]] std::string debug_quote(std::string_view text);
// The text as it stands, its control characters escaped as `debug_quote` escapes them: for a text
// from outside (a pool's address or login read from a file) written into a log line.
[[nodiscard]] std::string escape_controls(std::string_view text);

// A list the way debug texts show one: "[a, b, c]", each item written by `item`.
template <typename Range, typename Item> [[nodiscard]] std::string debug_list(const Range &items, Item item) {
  std::string out = "[";
  bool first = true;
  for (const auto &each : items) {
    out += first ? "" : ", ";
    out += item(each);
    first = false;
  }
  out += ']';
  return out;
}

} // namespace common

template <> struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error &e, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
