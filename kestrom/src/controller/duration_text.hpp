#pragma once
// A duration as the logs show one: the largest of s, ms, µs and ns that is at least 1, with every
// significant decimal: "1.5s", "520.123456ms", "12µs", "0ns".

#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kestrom::controller {

[[nodiscard]] inline std::string duration_debug(std::chrono::nanoseconds duration) {
  struct Unit {
    std::int64_t size;
    int digits;
    const char *name;
  };
  constexpr Unit UNITS[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  const std::int64_t ns = duration.count() < 0 ? 0 : duration.count();
  for (const auto &unit : UNITS) {
    if (ns < unit.size) {
      continue;
    }
    std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    return fmt::format("{}{}{}{}", ns / unit.size, fraction.empty() ? "" : ".", fraction, unit.name);
  }
  return fmt::format("{}ns", ns);
}

} // namespace kestrom::controller
