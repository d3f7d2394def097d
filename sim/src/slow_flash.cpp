/*
 * Installs a before-flash hook that stalls one chosen flash step. A stalled caller waits until
 * release or let_through frees it, or until delay_ passes on common::Clock. The destructor puts
 * the earlier hook back and waits for stalled callers to leave.
 */
#include "sim/slow_flash.hpp"

#include <utility>

#include "common/clock.hpp"

namespace sim {

SlowFlash::SlowFlash(std::chrono::milliseconds delay, common::FlashStep held)
    : delay_(delay), held_(held), replaced_(common::set_before_flash([this](common::FlashStep step) { hold(step); })) {}

SlowFlash::~SlowFlash() {
  // The earlier hook goes back first so that no new caller can enter. Then every held caller is
  // woken, and the wait keeps this object alive until the last one leaves hold.
  common::set_before_flash(std::move(replaced_));
  release();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_ == 0; });
}

std::size_t SlowFlash::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t SlowFlash::held() const {
  std::lock_guard lock(mutex_);
  return held_count_;
}

void SlowFlash::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void SlowFlash::let_through() {
  {
    std::lock_guard lock(mutex_);
    // Each call frees every caller holding at that moment, since each one compares against the
    // count it saw on entry. Callers that arrive later wait anew.
    ++let_through_;
  }
  changed_.notify_all();
}

// On the one clock, as the simulated machine's models look: a manual clock holds the flash too.
void SlowFlash::hold(common::FlashStep step) {
  if (step != held_) {
    return;
  }
  std::unique_lock lock(mutex_);
  ++waiting_;
  ++held_count_;
  const auto turn = let_through_;
  const auto due = common::Clock::now() + delay_;
  while (!released_ && let_through_ == turn && common::Clock::now() < due) {
    changed_.wait_for(lock, common::ClockWaitTraits::to_wait_duration(due));
  }
  --waiting_;
  changed_.notify_all();
}

} // namespace sim
