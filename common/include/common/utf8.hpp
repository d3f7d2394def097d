#pragma once
// UTF-8 checks over raw bytes (well-formed sequences as the Unicode standard defines them:
// no overlong forms, no surrogates, nothing above U+10FFFF).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Utf8Step {
  bool valid;
  // The whole sequence when valid; else its maximal well-formed prefix, at least one byte.
  std::size_t length;
  // Invalid only because the text ends inside a sequence that was well-formed so far.
  bool truncated;
};

// The sequence at the start of `text`, which must not be empty.
[[nodiscard]] Utf8Step utf8_step(std::string_view text);

[[nodiscard]] bool valid_utf8(std::string_view text);

// Every ill-formed part replaced by U+FFFD, one per maximal prefix, as text display does it.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

// Why `text` is no UTF-8, in the system's words: "invalid utf-8 sequence of 1 bytes from index
// 3" or "incomplete utf-8 byte sequence from index 3" (index: length of the valid prefix).
// Absent for valid text.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view text);

// How many bytes the control character at `at` takes: 1 for C0 and DEL, 2 for a C1 control
// (U+0080 to U+009F, which a terminal may obey) written in UTF-8, 0 for anything else.
[[nodiscard]] std::size_t control_character_length(std::string_view text, std::size_t at);

} // namespace common
