#pragma once
// The two kinds of time of the statistics store: monotonic instants, which are only compared
// and subtracted, and UTC times, which become Unix seconds. Both are read through a Clock so
// that tests can place samples exactly.

#include <chrono>
#include <cstdint>
#include <memory>

namespace miner_utils::data {

using Instant = std::chrono::steady_clock::time_point;
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
public:
  Clock() = default;
  Clock(const Clock &) = delete;
  Clock &operator=(const Clock &) = delete;
  virtual ~Clock() = default;

  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual UtcTime utc_now() const = 0;
};

// The system's monotonic and real-time clocks.
[[nodiscard]] std::shared_ptr<const Clock> system_clock();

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
