#pragma once
// The co-processor's peripheral clock enables in the reset and clock controller. Each bus has a set and a
// clear register for the MCU; writing a bit there switches only that clock.

#include <cstdint>

namespace portwright::cm4::rcc {

inline constexpr std::uint32_t BASE = 0x50000000;

enum class Bus : std::uint8_t { Apb1, Apb2, Apb3, Ahb2, Ahb3, Ahb4 };

struct Clock {
  Bus bus;
  std::uint8_t bit;
};

inline constexpr Clock HSEM{Bus::Ahb3, 11};
inline constexpr Clock IPCC{Bus::Ahb3, 12};
inline constexpr Clock DMA2{Bus::Ahb2, 1};
inline constexpr Clock DMAMUX{Bus::Ahb2, 2};

// GPIO port `port` (0 is A).
[[nodiscard]] constexpr Clock gpio(std::uint8_t port) { return {Bus::Ahb4, port}; }

void enable(Clock clock);
void disable(Clock clock);

// The internal oscillator's configuration; bits 0-1 divide its 64 MHz by 1, 2, 4 or 8.
inline constexpr std::uint32_t HSI_CONFIG = BASE + 0x18;

// Kernel clock selection registers of the UART groups; source 0 is the group's APB clock.
inline constexpr std::uint32_t UART6_KERNEL_SELECT = BASE + 0x8E4;
inline constexpr std::uint32_t UART24_KERNEL_SELECT = BASE + 0x8E8;
inline constexpr std::uint32_t UART35_KERNEL_SELECT = BASE + 0x8EC;

// Clears the flag of the wake-up interrupt.
void clear_wakeup_flag();

// Booted without Linux's clock set-up (the boot pins of the system configuration read 4).
[[nodiscard]] bool engineering_boot();

} // namespace portwright::cm4::rcc
