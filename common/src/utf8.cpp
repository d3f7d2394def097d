/*
 * Validates UTF-8 one sequence at a time. utf8_step reads the lead byte, picks the allowed range
 * for the second byte and checks that the remaining bytes are continuation bytes. The public
 * functions walk the text with it to validate it, to replace bad sequences, or to describe the
 * first error.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace common {
namespace {

struct Range {
  std::uint8_t low;
  std::uint8_t high;
};

// Any continuation byte.
constexpr Range CONT{0x80, 0xBF};

// The allowed second byte of a multi-byte sequence, by its lead byte.
Range second_range(std::uint8_t lead) {
  // Narrowed second bytes exclude overlong forms after E0 and F0, surrogates after ED, and code
  // points past U+10FFFF after F4.
  switch (lead) {
  case 0xE0: return {0xA0, 0xBF};
  case 0xED: return {0x80, 0x9F};
  case 0xF0: return {0x90, 0xBF};
  case 0xF4: return {0x80, 0x8F};
  default: return CONT;
  }
}

std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) {
    return 1;
  }
  // C0 and C1 could only start overlong forms, so they, stray continuation bytes and F5 to FF all
  // return 0, which means invalid.
  if (lead >= 0xC2 && lead <= 0xDF) {
    return 2;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return 4;
  }
  return 0;
}

} // namespace

Utf8Step utf8_step(std::string_view text) {
  // text must be non-empty; every caller steps only while text remains.
  const auto lead = static_cast<std::uint8_t>(text[0]);
  const std::size_t length = sequence_length(lead);
  if (length == 0) {
    // An invalid lead consumes one byte.
    return {false, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == text.size()) {
      // Running out mid-sequence is marked truncated, with the length being the bytes present: E2
      // 82 at the end gives {false, 2, true}.
      return {false, i, true};
    }
    const auto byte = static_cast<std::uint8_t>(text[i]);
    const Range allowed = i == 1 ? second_range(lead) : CONT;
    if (byte < allowed.low || byte > allowed.high) {
      // The bad byte is not consumed, so it starts the next step: E2 41 gives length 1, and 41 is
      // then read as ASCII.
      return {false, i, false};
    }
  }
  return {true, length, false};
}

bool valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto step = utf8_step(text);
    if (!step.valid) {
      return false;
    }
    text.remove_prefix(step.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto step = utf8_step(text);
    if (step.valid) {
      out.append(text.substr(0, step.length));
    } else {
      // Each invalid step becomes one U+FFFD replacement character.
      out += "\xEF\xBF\xBD";
    }
    text.remove_prefix(step.length);
  }
  return out;
}

} // namespace common

namespace common {

std::optional<std::string> utf8_error(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto step = utf8_step(text.substr(index));
    if (!step.valid) {
      if (step.truncated) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(index);
      }
      return "invalid utf-8 sequence of " + std::to_string(step.length) + " bytes from index " + std::to_string(index);
    }
    index += step.length;
  }
  return std::nullopt;
}

std::size_t control_character_length(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  // Returns 1 for a C0 control or DEL, 2 for a C1 control encoded as C2 80 to C2 9F, and 0
  // otherwise.
  if (byte < 0x20 || byte == 0x7F) {
    return 1;
  }
  if (byte == 0xC2 && at + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[at + 1]);
    return next >= 0x80 && next < 0xA0 ? 2 : 0;
  }
  return 0;
}

} // namespace common
