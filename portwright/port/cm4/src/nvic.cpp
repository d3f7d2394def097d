/*
 * Sets interrupt priorities, enables and the SysTick timer through the core's own registers.
 * Priorities are written as bytes with the pre-emption level in the upper four bits, which matches
 * the grouping use_four_preemption_bits selects, so it should run before any priority is set.
 */
#include "nvic.hpp"

#include "registers.hpp"

namespace portwright::cm4::nvic {
namespace {

constexpr std::uint32_t ISER = 0xE000E100;
constexpr std::uint32_t ICER = 0xE000E180;
constexpr std::uint32_t ICPR = 0xE000E280;
constexpr std::uint32_t IPR = 0xE000E400;
constexpr std::uint32_t AIRCR = 0xE000ED0C;
constexpr std::uint32_t SHPR = 0xE000ED18;
constexpr std::uint32_t SYST_CSR = 0xE000E010;
constexpr std::uint32_t SYST_RVR = 0xE000E014;
constexpr std::uint32_t SYST_CVR = 0xE000E018;

constexpr std::uint32_t AIRCR_KEY = 0x05FAU << 16;
constexpr std::uint32_t AIRCR_PRIGROUP = 0x7U << 8;
// Group priority in bits 7:4 of a priority byte, no sub-priority.
constexpr std::uint32_t PRIGROUP_4_BITS = 3U << 8;
constexpr unsigned PRIORITY_SHIFT = 4;
constexpr std::uint32_t SYST_ENABLE_TICKINT_CORE_CLOCK = 0x7;

void write_byte(std::uint32_t addr, std::uint8_t value) { *reinterpret_cast<volatile std::uint8_t *>(addr) = value; }

} // namespace

void use_four_preemption_bits() {
  // AIRCR takes a write only with the key in its upper half, so those bits of the read value are
  // dropped and the key is put in their place.
  write(AIRCR, AIRCR_KEY | (read(AIRCR) & ~(AIRCR_PRIGROUP | 0xFFFF0000U)) | PRIGROUP_4_BITS);
}

void set_priority(std::uint8_t irq, std::uint8_t preemption) {
  // Pre-emption 1 is written as the byte 0x10.
  write_byte(IPR + irq, static_cast<std::uint8_t>(preemption << PRIORITY_SHIFT));
}

void set_system_priority(std::uint8_t exception, std::uint8_t preemption) {
  // The byte registers start at exception 4, so SysTick (15) lands at offset 11.
  write_byte(SHPR + exception - 4, static_cast<std::uint8_t>(preemption << PRIORITY_SHIFT));
}

void enable(std::uint8_t irq) { write(ISER + 4 * (irq / 32U), 1U << (irq % 32U)); }

void disable(std::uint8_t irq) {
  write(ICER + 4 * (irq / 32U), 1U << (irq % 32U));
  // The barriers make the disable take effect before the pending bit is cleared, so an interrupt
  // raised in between is not left pending for the next enable.
  data_barrier();
  instruction_barrier();
  write(ICPR + 4 * (irq / 32U), 1U << (irq % 32U));
}

void start_systick(std::uint32_t cycles) {
  // The counter runs from the reload value down to 0, so 209000 cycles need a reload of 208999;
  // zeroing the current value makes the first period full.
  write(SYST_RVR, cycles - 1);
  write(SYST_CVR, 0);
  write(SYST_CSR, SYST_ENABLE_TICKINT_CORE_CLOCK);
}

void mask_all_and_spin() {
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
    __asm volatile("" ::: "memory");
  }
}

} // namespace portwright::cm4::nvic
