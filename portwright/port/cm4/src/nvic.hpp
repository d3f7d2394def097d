#pragma once
// Interrupt priorities and enables of the Cortex-M4: four pre-emption bits, no sub-priority bits.

#include <cstdint>

namespace portwright::cm4::nvic {

// System exceptions by their exception number.
inline constexpr std::uint8_t MEM_MANAGE = 4;
inline constexpr std::uint8_t BUS_FAULT = 5;
inline constexpr std::uint8_t USAGE_FAULT = 6;
inline constexpr std::uint8_t SV_CALL = 11;
inline constexpr std::uint8_t DEBUG_MONITOR = 12;
inline constexpr std::uint8_t PEND_SV = 14;
inline constexpr std::uint8_t SYS_TICK = 15;

void use_four_preemption_bits();

void set_priority(std::uint8_t irq, std::uint8_t preemption);
void set_system_priority(std::uint8_t exception, std::uint8_t preemption);
void enable(std::uint8_t irq);
void disable(std::uint8_t irq);

// The SysTick timer interrupting every `cycles` core clock cycles.
void start_systick(std::uint32_t cycles);

[[noreturn]] void mask_all_and_spin();

} // namespace portwright::cm4::nvic
