#include "white_space.hpp"

#include <cstddef>

namespace miner_utils::config {
namespace {

// Length in bytes of the white-space code point that starts at `at`, or 0. Each of these byte
// sequences is a lead byte and its continuation bytes, so it never matches inside another code
// point of valid UTF-8.
std::size_t white_space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0U; };
  const unsigned b0 = byte(at);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) {
    return 1;
  }
  const unsigned b1 = byte(at + 1);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) {
    return 2;
  }
  const unsigned b2 = byte(at + 2);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) {
    return 3;
  }
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;
  }
  if ((b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80)) {
    return 3;
  }
  return 0;
}

// Byte length of the code point that starts at `at` (1 for a stray byte).
std::size_t code_point_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  return at + length <= text.size() ? length : 1;
}

} // namespace

std::string remove_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (const std::size_t skip = white_space_at(text, at); skip != 0) {
      at += skip;
      continue;
    }
    const std::size_t length = code_point_length(text, at);
    out.append(text.substr(at, length));
    at += length;
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t skip = white_space_at(text, begin);
    if (skip == 0) {
      break;
    }
    begin += skip;
  }
  // The end of the text is the end of its last non-white code point.
  std::size_t end = begin;
  std::size_t at = begin;
  while (at < text.size()) {
    if (const std::size_t skip = white_space_at(text, at); skip != 0) {
      at += skip;
      continue;
    }
    at += code_point_length(text, at);
    end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

} // namespace miner_utils::config
