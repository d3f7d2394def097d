// The gap timers at register level (contract: portwright_hal/timer.hpp).

#include "portwright_hal/timer.hpp"

#include "handlers.hpp"
#include "nvic.hpp"
#include "portwright_core/board.hpp"
#include "rcc.hpp"
#include "registers.hpp"
#include "wiring.hpp"

namespace portwright::cm4 {
namespace {

constexpr std::uint32_t CR1 = 0x00;
constexpr std::uint32_t CR2 = 0x04;
constexpr std::uint32_t DIER = 0x0C;
constexpr std::uint32_t SR = 0x10;
constexpr std::uint32_t EGR = 0x14;
constexpr std::uint32_t PSC = 0x28;
constexpr std::uint32_t ARR = 0x2C;

constexpr std::uint32_t CR1_CEN = 1U << 0;
constexpr std::uint32_t CR2_MMS = 0x7U << 4;
constexpr std::uint32_t UPDATE = 1U << 0;

// Set by timer_init; timer_start_it refuses a board whose timer was never initialised,
// timer_stop_it does not check it.
bool initialised[core::BOARD_COUNT];

// A negative result means the address is no board's timer.
int board_of(std::uint32_t timer) { return core::board_of_timer(timer); }

void timer_interrupt(int hbid) {
  const std::uint32_t timer = TIMER_WIRING[hbid].timer;
  // Returns unless the update flag and the update interrupt enable are both set, so an entry after
  // timer_stop_it changes nothing and calls no callback.
  if ((read(timer + SR) & UPDATE) == 0 || (read(timer + DIER) & UPDATE) == 0) {
    return;
  }
  // Writes zero at the update bit and ones at every other bit.
  write(timer + SR, ~UPDATE);
  portwright_timer_period_elapsed(timer);
}

} // namespace
} // namespace portwright::cm4

namespace portwright::hal {

using cm4::read;
using cm4::write;

Status timer_init(std::uint32_t timer, const TimerConfig &config) {
  const int hbid = cm4::board_of(timer);
  // Both values must fit 16 bits; a larger one is refused before any clock or interrupt is
  // touched.
  if (hbid < 0 || config.prescaler > 0xFFFF || config.period > 0xFFFF) {
    return Status::Error;
  }
  const cm4::TimerWiring &wiring = cm4::TIMER_WIRING[hbid];
  cm4::rcc::enable(wiring.clock);
  cm4::nvic::set_priority(wiring.irq, 1);
  cm4::nvic::enable(wiring.irq);
  // Counting up, clock not divided, no auto-reload preload, counter off.
  write(timer + cm4::CR1, 0);
  write(timer + cm4::PSC, config.prescaler);
  write(timer + cm4::ARR, config.period);
  // Loads the prescaler now; the update this raises is not a period.
  write(timer + cm4::EGR, cm4::UPDATE);
  write(timer + cm4::SR, ~cm4::UPDATE);
  // Only timers whose wiring sets master_mode have their master mode field cleared.
  if (wiring.master_mode) {
    cm4::modify(timer + cm4::CR2, cm4::CR2_MMS, 0);
  }
  cm4::initialised[hbid] = true;
  return Status::Ok;
}

Status timer_start_it(std::uint32_t timer) {
  const int hbid = cm4::board_of(timer);
  if (hbid < 0 || !cm4::initialised[hbid]) {
    return Status::Error;
  }
  // The update interrupt is enabled before the counter starts.
  cm4::modify(timer + cm4::DIER, 0, cm4::UPDATE);
  cm4::modify(timer + cm4::CR1, 0, cm4::CR1_CEN);
  return Status::Ok;
}

Status timer_stop_it(std::uint32_t timer) {
  if (cm4::board_of(timer) < 0) {
    return Status::Error;
  }
  // Interrupt off before the counter stops.
  cm4::modify(timer + cm4::DIER, cm4::UPDATE, 0);
  cm4::modify(timer + cm4::CR1, cm4::CR1_CEN, 0);
  return Status::Ok;
}

} // namespace portwright::hal

extern "C" {
// Fixed board indices: TIM6 is board 0 up to TIM14 board 3; TIMER_WIRING must list the timers in
// this order.
void tim6_irq() { portwright::cm4::timer_interrupt(0); }
void tim7_irq() { portwright::cm4::timer_interrupt(1); }
void tim13_irq() { portwright::cm4::timer_interrupt(2); }
void tim14_irq() { portwright::cm4::timer_interrupt(3); }
}
