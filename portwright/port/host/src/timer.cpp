/*
 * Simulates timers keyed by base address for the firmware's HAL, and lets tests drive them through
 * FakeTimer. timer_init stores the configuration and clears the counter, timer_start_it needs that
 * init and marks the timer running, and FakeTimer::advance adds ticks and calls the firmware's
 * period-elapsed handler once per full period. Every access holds the CPU guard, and a look-up
 * creates a default state for a base seen the first time.
 */
#include "portwright_host/timer.hpp"

#include <map>

#include "internal.hpp"
#include "portwright_host/cpu.hpp"
#include "portwright_host/events.hpp"

namespace portwright::host {
namespace {

struct TimerState {
  bool initialised = false;
  hal::TimerConfig config{};
  bool running = false;
  std::uint64_t counter = 0;
  unsigned starts = 0;
};

// Guarded by the CPU.
std::map<std::uint32_t, TimerState> timers;

TimerState &state(std::uint32_t base) { return timers[base]; }

} // namespace

void reset_timers() {
  const CpuGuard cpu;
  timers.clear();
}

FakeTimer::FakeTimer(std::uint32_t base) : base_(base) {}

bool FakeTimer::initialised() const {
  const CpuGuard cpu;
  return state(base_).initialised;
}

hal::TimerConfig FakeTimer::config() const {
  const CpuGuard cpu;
  return state(base_).config;
}

bool FakeTimer::running() const {
  const CpuGuard cpu;
  return state(base_).running;
}

unsigned FakeTimer::start_count() const {
  const CpuGuard cpu;
  return state(base_).starts;
}

bool FakeTimer::advance(std::uint32_t ticks) {
  const CpuGuard cpu;
  TimerState &timer = state(base_);
  if (!timer.running) {
    return false;
  }
  timer.counter += ticks;
  // An update takes period + 1 ticks: with period 999, advancing 2500 ticks updates twice and
  // leaves 500 on the counter.
  const std::uint64_t update_at = std::uint64_t{timer.config.period} + 1;
  bool updated = false;
  // The firmware stops the timer from its update; one that kept running would update again.
  while (timer.running && timer.counter >= update_at) {
    timer.counter -= update_at;
    updated = true;
    portwright_timer_period_elapsed(base_);
  }
  if (!timer.running) {
    // A timer stopped by its handler drops the leftover ticks, so a restart counts a full period
    // again.
    timer.counter = 0;
  }
  if (updated) {
    signal_event(Side::Loop);
  }
  return updated;
}

} // namespace portwright::host

namespace portwright::hal {

using host::CpuGuard;
using host::Op;
using host::take_refusal;

Status timer_init(std::uint32_t timer, const TimerConfig &config) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::TimerInit); refused != Status::Ok) {
    return refused;
  }
  host::TimerState &state = host::state(timer);
  state.initialised = true;
  state.config = config;
  state.counter = 0;
  return Status::Ok;
}

Status timer_start_it(std::uint32_t timer) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::TimerStart); refused != Status::Ok) {
    return refused;
  }
  host::TimerState &state = host::state(timer);
  if (!state.initialised) {
    return Status::Error;
  }
  state.running = true;
  // Counts every start, including one of a timer already running.
  ++state.starts;
  host::signal_event(host::Side::Lines);
  return Status::Ok;
}

Status timer_stop_it(std::uint32_t timer) {
  const CpuGuard cpu;
  if (const Status refused = take_refusal(Op::TimerStop); refused != Status::Ok) {
    return refused;
  }
  host::state(timer).running = false;
  return Status::Ok;
}

} // namespace portwright::hal
