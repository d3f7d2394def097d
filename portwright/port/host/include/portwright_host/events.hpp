#pragma once
// What the threads that play the co-processor's surroundings on the host wait for, instead of looking
// again and again. Each of two sides has a count that every event of that side moves:
//
// - Loop: the main loop has something new to see: an interrupt ran (a UART, timer or mailbox event), or
//   Linux posted a message.
// - Lines: whoever plays the board lines has something to do: the firmware started a transmission or a
//   timer.
//
// A waiter reads the count, looks at everything, and then waits for the count to move: an event that came
// while it looked ends the wait at once, so none is missed. Any thread may signal or wait; neither takes
// the CPU.

#include <chrono>
#include <cstdint>

namespace portwright::host {

enum class Side : std::uint8_t {
  Loop,
  Lines,
};

[[nodiscard]] std::uint64_t event_count(Side side);

// Returns once the count of `side` differs from `seen`, or after `longest`; true when it moved.
bool wait_event(Side side, std::uint64_t seen, std::chrono::nanoseconds longest);

void signal_event(Side side);

} // namespace portwright::host
