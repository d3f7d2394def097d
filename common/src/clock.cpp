#include "common/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>

namespace common {
namespace {

// Manual time is stored as ticks since the monotonic clock's epoch; `manual` says whether it is
// in force. Outside it time is the monotonic clock plus `offset`: zero until a manual clock has
// been left, then whatever keeps the time running on from the manual present.
std::atomic<bool> manual{false};
std::atomic<Clock::rep> manual_ticks{0};
std::atomic<Clock::rep> offset{0};
// On manual time, the time of day is the manual ticks plus this (system clock minus monotonic).
std::atomic<Clock::rep> utc_offset{0};
std::atomic<unsigned> wait_divisor{1};

// Long enough not to spin, short enough that a test's step is seen at once.
constexpr Clock::duration MANUAL_SLICE = std::chrono::milliseconds(1);

} // namespace

Clock::time_point Clock::now() noexcept {
  if (manual.load(std::memory_order_acquire)) {
    return time_point(duration(manual_ticks.load(std::memory_order_acquire)));
  }
  return std::chrono::steady_clock::now() + duration(offset.load(std::memory_order_acquire));
}

Clock::utc_time Clock::utc_now() noexcept {
  if (manual.load(std::memory_order_acquire)) {
    const Clock::duration at(manual_ticks.load(std::memory_order_acquire) + utc_offset.load(std::memory_order_acquire));
    return utc_time(std::chrono::duration_cast<utc_time::duration>(at));
  }
  return std::chrono::system_clock::now();
}

unsigned Clock::divisor() noexcept { return wait_divisor.load(std::memory_order_relaxed); }

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration &left) {
  const auto wait = std::max(left, Clock::duration::zero());
  return manual.load(std::memory_order_acquire) ? std::min(wait, MANUAL_SLICE) : wait;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point &expiry) {
  return to_wait_duration(expiry - Clock::now());
}

ScaledClock::ScaledClock(unsigned divisor) : previous_(wait_divisor.load()) {
  wait_divisor.store(divisor == 0 ? 1 : divisor);
}

ScaledClock::~ScaledClock() { wait_divisor.store(previous_); }

ManualClock::ManualClock() : was_manual_(manual.load()) {
  if (!was_manual_) {
    const auto utc = Clock::utc_now();
    manual_ticks.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    set_utc(utc);
    manual.store(true, std::memory_order_release);
  }
}

ManualClock::~ManualClock() {
  if (!was_manual_) {
    const auto real = std::chrono::steady_clock::now().time_since_epoch().count();
    offset.store(manual_ticks.load(std::memory_order_acquire) - real, std::memory_order_release);
    manual.store(false, std::memory_order_release);
  }
}

void ManualClock::set_utc(Clock::utc_time at) const {
  const auto since = std::chrono::duration_cast<Clock::duration>(at.time_since_epoch());
  utc_offset.store(since.count() - manual_ticks.load(std::memory_order_acquire), std::memory_order_release);
}

void ManualClock::advance(Clock::duration by) const {
  assert(by >= Clock::duration::zero());
  manual_ticks.fetch_add(by.count(), std::memory_order_acq_rel);
}

} // namespace common
