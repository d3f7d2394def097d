#include "sim/slow_flash.hpp"

#include <utility>

#include "common/clock.hpp"

namespace sim {

SlowFlash::SlowFlash(std::chrono::milliseconds delay)
    : delay_(delay), replaced_(common::set_before_sync([this] { sync(); })) {}

SlowFlash::~SlowFlash() {
  common::set_before_sync(std::move(replaced_));
  release();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return waiting_ == 0; });
}

std::size_t SlowFlash::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void SlowFlash::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// On the one clock, as the simulated machine's models look: a manual clock holds the flash too.
void SlowFlash::sync() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const auto due = common::Clock::now() + delay_;
  while (!released_ && common::Clock::now() < due) {
    changed_.wait_for(lock, common::ClockWaitTraits::to_wait_duration(due));
  }
  --waiting_;
  changed_.notify_all();
}

} // namespace sim
