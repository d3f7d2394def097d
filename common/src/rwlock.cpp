#include "common/rwlock.hpp"

#include <boost/asio/error.hpp>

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

void RwLockCore::wait_shared(WaitHandler handler) { wait(std::move(handler), false); }

void RwLockCore::wait_exclusive(WaitHandler handler) { wait(std::move(handler), true); }

void RwLockCore::wait(WaitHandler handler, bool exclusive) {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    enqueue(line_, std::move(handler), exclusive);
    granted = grant();
  }
  complete(granted, {});
}

void RwLockCore::cancel(std::uint64_t id) {
  Waiters cancelled;
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    if (take(line_, id, cancelled)) {
      granted = grant();
    }
  }
  complete(cancelled, boost::asio::error::operation_aborted);
  complete(granted, {});
}

Waitable::Waiters RwLockCore::grant() {
  Waiters granted;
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
