#pragma once
// Transmit pacing: when a frame's last stop bit has left a board's UART, the board's gap timer runs one
// period, and only its update lets the main loop start the board's next frame. The gap is fixed in timer
// ticks; their length follows the timer clock that Linux sets up.

#include "portwright_hal/timer.hpp"

namespace portwright::core {

// An update every 5226 ticks of the undivided timer clock.
inline constexpr hal::TimerConfig GAP_TIMER{0, 5225};

// Boot: sets up and starts the four gap timers, TIM7, TIM6, TIM13, TIM14 in that order; their first update
// stops them again.
void gap_timers_start();

} // namespace portwright::core
