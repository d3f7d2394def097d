/*
 * Renders a duration in the largest unit it reaches (s, ms, µs, else ns), with the fraction's
 * trailing zeros dropped.
 */
#include "common/duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace common {

std::string duration_debug(std::chrono::nanoseconds duration) {
  struct Unit {
    std::uint64_t size;
    int digits;
    const char *name;
  };
  constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  const std::int64_t count = duration.count();
  const char *sign = count < 0 ? "-" : "";
  // Unsigned, so that the most negative count has a magnitude too.
  const std::uint64_t ns = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  for (const auto &unit : UNITS) {
    if (ns < unit.size) {
      continue;
    }
    // Zero-padded to the unit's digits before trimming: 1'500'000 ns pads to "500000", trims to
    // "5" and prints "1.5ms". An exact 1 s trims to empty, because npos + 1 is 0, and prints "1s".
    std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return fmt::format("{}{}{}{}{}", sign, ns / unit.size, fraction.empty() ? "" : ".", fraction, unit.name);
  }
  // Only counts under 1000 ns in magnitude get here, e.g. -999 prints as "-999ns".
  return fmt::format("{}{}ns", sign, ns);
}

} // namespace common
