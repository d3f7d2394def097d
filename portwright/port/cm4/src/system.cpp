// Core services on the co-processor: the millisecond tick, interrupt priorities, clocks and the fatal stop
// (contract: portwright_hal/system.hpp).

#include "portwright_hal/system.hpp"

#include <atomic>
#include <initializer_list>

#include "gpio.hpp"
#include "handlers.hpp"
#include "nvic.hpp"
#include "rcc.hpp"
#include "wiring.hpp"

namespace portwright::cm4 {
namespace {

// The co-processor's clock as Linux's clock set-up leaves it.
constexpr std::uint32_t CORE_CLOCK_HZ = 209000000;

constinit std::atomic<std::uint32_t> ticks{0};

} // namespace
} // namespace portwright::cm4

namespace portwright::hal {

void init() {
  cm4::nvic::use_four_preemption_bits();
  cm4::nvic::set_system_priority(cm4::nvic::SYS_TICK, 1);
  cm4::nvic::start_systick(cm4::CORE_CLOCK_HZ / 1000);
  cm4::rcc::enable(cm4::rcc::HSEM);
  for (const std::uint8_t exception : {cm4::nvic::MEM_MANAGE, cm4::nvic::BUS_FAULT, cm4::nvic::USAGE_FAULT,
                                       cm4::nvic::SV_CALL, cm4::nvic::DEBUG_MONITOR, cm4::nvic::PEND_SV}) {
    cm4::nvic::set_system_priority(exception, 1);
  }
  cm4::nvic::set_priority(cm4::RCC_WAKEUP_IRQ, 0);
  cm4::nvic::enable(cm4::RCC_WAKEUP_IRQ);
}

void gpio_clocks_enable() {
  for (const std::uint8_t port : {cm4::gpio::D, cm4::gpio::C, cm4::gpio::H, cm4::gpio::B}) {
    cm4::rcc::enable(cm4::rcc::gpio(port));
  }
}

void dma_clocks_enable() {
  cm4::rcc::enable(cm4::rcc::DMAMUX);
  cm4::rcc::enable(cm4::rcc::DMA2);
}

std::uint32_t tick_ms() { return cm4::ticks.load(std::memory_order_relaxed); }

void delay_ms(std::uint32_t ms) {
  const std::uint32_t start = tick_ms();
  // One more tick, as the first one may be about to end.
  const std::uint32_t wait = ms == 0xFFFFFFFF ? ms : ms + 1;
  while (tick_ms() - start < wait) {
    idle();
  }
}

void idle() { __asm volatile("" ::: "memory"); }

void halt() { cm4::nvic::mask_all_and_spin(); }

} // namespace portwright::hal

extern "C" {
void systick_irq() { portwright::cm4::ticks.fetch_add(1, std::memory_order_relaxed); }
void rcc_wakeup_irq() { portwright::cm4::rcc::clear_wakeup_flag(); }
}
