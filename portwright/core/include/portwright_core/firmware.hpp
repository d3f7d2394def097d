#pragma once
// The firmware's one thread: boot once, then loop_once for ever. There is no sleep and no idle wait;
// interrupts run beside the loop.

namespace portwright::core {

// Brings the co-processor up: hardware layer, message link, gap timers, the two channels, DMA clocks.
void boot();

// One pass of the main loop: deliver Linux's messages, apply waiting buffer messages, service reception,
// then pump the rings.
void loop_once();

// Returns every variable of the firmware to its boot value, as the reset handler does on the board; for a
// restart of the co-processor where it runs as a program.
void reset();

} // namespace portwright::core
