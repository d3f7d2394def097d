/*
 * Holds the pure arithmetic behind the fan code: parsing a tachometer capture line into (period,
 * duty cycle), turning a period into rpm, and turning a percentage into a duty cycle. None of it
 * touches sysfs.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "fans/fans.hpp"

namespace fans {
namespace {

// A double, so the division keeps its fraction until the final truncation. A period of 20000000 ns
// gives 1500 rpm.
constexpr double RPM_NUMERATOR = 30000000000.0;

// The space plus the ASCII control characters tab through carriage return (codes 9 to 13).
bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::optional<std::uint32_t> parse_number(std::string_view piece) {
  // Only one leading "+" is removed, so "++5" is refused. A "-" is refused by from_chars for an
  // unsigned type.
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
  }
  std::uint32_t value = 0;
  // from_chars takes digits only here: no sign, no blanks, and reports overflow.
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // The empty check refuses a lone "+". The end check refuses trailing text such as "12ab". The
  // error check refuses values above 4294967295.
  if (piece.empty() || error != std::errc{} || end != piece.data() + piece.size()) {
    return std::nullopt;
  }
  return value;
}

} // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_capture(std::string_view line) {
  std::vector<std::uint32_t> numbers;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && is_blank(line[pos])) {
      ++pos;
    }
    const auto start = pos;
    while (pos < line.size() && !is_blank(line[pos])) {
      ++pos;
    }
    if (pos > start) {
      if (const auto number = parse_number(line.substr(start, pos - start))) {
        numbers.push_back(*number);
      }
    }
  }
  // Pieces that are not numbers have already been dropped, so "x 20000000 1" still gives
  // (20000000, 1). Three valid numbers give nothing.
  if (numbers.size() != 2) {
    return std::nullopt;
  }
  return std::pair{numbers[0], numbers[1]};
}

std::optional<std::uint32_t> rpm_of_period(std::uint32_t period_ns) {
  if (period_ns == 0) {
    return std::nullopt;
  }
  const double rpm = RPM_NUMERATOR / period_ns;
  // Saturates tiny periods: period 7 gives 4285714285, but period 6 gives 5000000000, which is
  // capped at 4294967295.
  if (rpm >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rpm);
}

std::uint32_t duty_for_percent(std::uint32_t percent) {
  // Clamping first keeps the product at or below 4000000. For example, 55 % gives 22000 ns and 250
  // % gives 40000 ns.
  return std::min<std::uint32_t>(percent, 100) * PERIOD_NS / 100;
}

} // namespace fans
