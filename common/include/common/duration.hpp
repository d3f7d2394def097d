#pragma once
// A duration as the logs show one: the largest of s, ms, µs and ns that is at least 1, with every
// significant decimal: "1.5s", "520.123456ms", "12µs", "0ns". A negative duration, which only a
// clock going backwards makes, keeps its sign ("-1.5s") rather than passing for zero.

#include <chrono>
#include <string>

namespace common {

[[nodiscard]] std::string duration_debug(std::chrono::nanoseconds duration);

} // namespace common
