#pragma once
// Basic timers, used one-shot: started with the update interrupt on, stopped again from that interrupt.
// A timer is named by the base address of its registers, which is also what its interrupt reports.

#include <cstdint>

#include "portwright_hal/status.hpp"

namespace portwright::hal {

// Counts up at the timer kernel clock divided by `prescaler` + 1, with an update every `period` + 1 counts
// and no auto-reload preload. A stop does not reset the counter.
struct TimerConfig {
  std::uint32_t prescaler;
  std::uint32_t period;
};

[[nodiscard]] Status timer_init(std::uint32_t timer, const TimerConfig &config);

// Counter and update interrupt on.
[[nodiscard]] Status timer_start_it(std::uint32_t timer);

// Update interrupt and counter off.
[[nodiscard]] Status timer_stop_it(std::uint32_t timer);

} // namespace portwright::hal

// Implemented by the core; called by the port from the timer's interrupt at every update.
extern "C" void portwright_timer_period_elapsed(std::uint32_t timer);
