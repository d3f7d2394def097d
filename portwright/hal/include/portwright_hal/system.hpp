#pragma once
// Core services of the co-processor: start-up, clocks, the millisecond tick and the fatal stop.

#include <cstdint>

namespace portwright::hal {

// Version of the hardware layer as the boot line prints it: major, minor and patch in bytes 3, 2 and 1.
inline constexpr std::uint32_t VERSION = 0x01060000;

// First call after reset: 1 ms tick, interrupt priorities with four pre-emption bits and no sub-priority.
void init();

// Clocks of the GPIO ports D, C, H and B, in that order.
void gpio_clocks_enable();

// Clocks of the DMA request multiplexer, then of DMA2.
void dma_clocks_enable();

// Milliseconds since boot; wraps after 49 days.
[[nodiscard]] std::uint32_t tick_ms();

// Waits at least `ms` milliseconds, spinning.
void delay_ms(std::uint32_t ms);

// Called on every turn of a spin wait on hardware state, so that whatever the wait depends on can happen.
void idle();

// Masks every interrupt and spins for ever; only a restart of the co-processor leaves this state.
[[noreturn]] void halt();

} // namespace portwright::hal
