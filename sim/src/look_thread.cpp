/*
 * Runs a callback on a named thread once per period and passes it the time since its previous
 * call. The thread starts in the constructor and is stopped and joined by the destructor.
 */
#include "sim/look_thread.hpp"

#include <algorithm>
#include <utility>

#include "common/thread_name.hpp"

namespace sim {

LookThread::LookThread(std::string name, common::Clock::duration period,
                       std::function<void(common::Clock::duration)> look)
    : period_(period), look_(std::move(look)), thread_([this, name = std::move(name)] { run(name); }) {}

LookThread::~LookThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stopping_.notify_all();
  // A look_ call already running is allowed to finish before join returns.
  thread_.join();
}

void LookThread::run(const std::string &name) {
  common::name_this_thread(name.c_str());
  auto last = common::Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto due = last + period_;
    // The loop waits again after spurious wakeups and early timeouts until the due time or a stop.
    while (!stop_ && common::Clock::now() < due) {
      stopping_.wait_for(lock, common::ClockWaitTraits::to_wait_duration(due));
    }
    if (stop_) {
      return;
    }
    // look_ runs unlocked so that the destructor can set stop_ meanwhile; last is taken before the
    // call, so periods count from the start of one call to the start of the next.
    lock.unlock();
    const auto now = common::Clock::now();
    look_(std::max(now - last, common::Clock::duration::zero()));
    last = now;
    lock.lock();
  }
}

} // namespace sim
