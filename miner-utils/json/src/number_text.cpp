#include "miner_utils/lib/number_text.hpp"

#include <charconv>
#include <cstdlib>

namespace miner_utils::lib {

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) {
    return std::unexpected("cannot parse integer from empty string");
  }
  if (text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::unexpected("invalid digit found in string");
  }
  std::uint64_t value = 0;
  bool too_large = false;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::unexpected("invalid digit found in string");
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // A bad digit anywhere means the text is no number at all, which outranks an overflow.
    if (value > (max - digit) / 10) {
      too_large = true;
    } else {
      value = value * 10 + digit;
    }
  }
  if (too_large) {
    return std::unexpected("number too large to fit in target type");
  }
  return value;
}

std::expected<float, std::string> parse_float(std::string_view text) {
  const std::string_view reason = "invalid float literal";
  if (text.empty()) {
    return std::unexpected("cannot parse float from empty string");
  }
  // from_chars takes a minus sign but not a plus.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  float value = 0;
  const auto *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (ptr != end || (ec != std::errc{} && ec != std::errc::result_out_of_range)) {
    return std::unexpected(std::string(reason));
  }
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a float: round to infinity or toward zero as strtof does.
    const std::string copy(text);
    value = std::strtof(copy.c_str(), nullptr);
  }
  return value;
}

} // namespace miner_utils::lib
