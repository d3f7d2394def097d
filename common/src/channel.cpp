#include "common/channel.hpp"

namespace common::detail {

void ChannelCore::wait_readable(Wait wait) {
  std::unique_lock lock(mutex_);
  if (readable()) {
    lock.unlock();
    complete(std::move(wait.handler), {});
    return;
  }
  enqueue(readers_, std::move(wait));
}

void ChannelCore::wait_writable(Wait wait) {
  std::unique_lock lock(mutex_);
  if (writable()) {
    lock.unlock();
    complete(std::move(wait.handler), {});
    return;
  }
  enqueue(writers_, std::move(wait));
}

void ChannelCore::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ChannelCore::remove_sender() {
  std::unique_lock lock(mutex_);
  if (--senders_ == 0) {
    wake_readers(lock);
  }
}

bool ChannelCore::receiver_gone() {
  std::lock_guard lock(mutex_);
  return !receiver_alive_;
}

// Every waiter is woken, not just one: a woken task may have been cancelled meanwhile and never
// come back for what it was woken for, and the others must not sleep through it.
void ChannelCore::wake_readers(std::unique_lock<std::mutex> &lock) {
  Waiters woken;
  woken.swap(readers_);
  lock.unlock();
  complete(woken, {});
}

void ChannelCore::wake_writers(std::unique_lock<std::mutex> &lock) {
  Waiters woken;
  woken.swap(writers_);
  lock.unlock();
  complete(woken, {});
}

bool ChannelCore::leave(std::uint64_t id, Waiters &left, Waiters & /*granted*/) {
  std::lock_guard lock(mutex_);
  return take(readers_, id, left) || take(writers_, id, left);
}

} // namespace common::detail
