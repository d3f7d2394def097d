/*
 * Holds reader-writer lock state: a reader count, a writer flag and a FIFO line of waiting
 * handlers. The try operations fail whenever anyone is queued, so a caller never overtakes a
 * waiting task. Each release or new wait runs grant under the mutex and completes the granted
 * handlers only after releasing it.
 */
#include "common/rwlock.hpp"

namespace common::detail {

bool RwLockCore::try_lock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ || !line_.empty()) {
    return false;
  }
  ++readers_;
  return true;
}

bool RwLockCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !line_.empty()) {
    return false;
  }
  writer_ = true;
  return true;
}

void RwLockCore::unlock_shared() {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    granted = grant();
  }
  complete(granted, {});
}

void RwLockCore::unlock() {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    granted = grant();
  }
  complete(granted, {});
}

void RwLockCore::wait_shared(Wait wait) { this->wait(std::move(wait), false); }

void RwLockCore::wait_exclusive(Wait wait) { this->wait(std::move(wait), true); }

void RwLockCore::wait(Wait wait, bool exclusive) {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    enqueue(line_, std::move(wait), exclusive);
    granted = grant();
  }
  complete(granted, {});
}

bool RwLockCore::leave(std::uint64_t id, Waiters &left, Waiters &granted) {
  std::lock_guard lock(mutex_);
  if (!take(line_, id, left)) {
    return false;
  }
  granted = grant();
  return true;
}

Waitable::Waiters RwLockCore::grant() {
  Waiters granted;
  // Admits waiters from the front in order. A run of readers is admitted together, and a writer
  // only once no readers remain. A writer at the front stops everything behind it, readers
  // included.
  while (!line_.empty() && !writer_) {
    if (line_.front().exclusive) {
      if (readers_ == 0) {
        writer_ = true;
        granted.splice(granted.end(), line_, line_.begin());
      }
      break;
    }
    ++readers_;
    granted.splice(granted.end(), line_, line_.begin());
  }
  return granted;
}

} // namespace common::detail
