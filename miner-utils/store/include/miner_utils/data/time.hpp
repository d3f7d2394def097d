#pragma once
// The two kinds of time of the statistics store: monotonic instants, which are only compared
// and subtracted, and UTC times, which become Unix seconds. Both are read from `common::Clock`
// (`now()`, `utc_now()`), which tests move by hand.

#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace miner_utils::data {

using Instant = common::Clock::time_point;
using UtcTime = common::Clock::utc_time;

// now - then, zero when `then` lies in the future.
[[nodiscard]] inline std::chrono::nanoseconds elapsed(Instant now, Instant then) {
  return now > then ? now - then : std::chrono::nanoseconds::zero();
}

// Whole seconds plus the nanoseconds as a fraction, in f32: the figures' seconds.
[[nodiscard]] inline float seconds_f32(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<float>(whole.count()) + static_cast<float>((d - whole).count()) / 1e9F;
}

[[nodiscard]] inline std::int64_t unix_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

} // namespace miner_utils::data
