#pragma once
// A read/write lock for tasks that hold it across waits (a voltage change, a start sequence).
//
// A task that has to wait suspends; the thread goes on running other handlers. Waiters are served
// in arrival order: a waiting writer holds back every reader that comes after it, and readers that
// arrive together behind no writer share the lock. Guards release on destruction and must not
// outlive the lock. A task cancelled while it waits resumes with boost::system::system_error
// (operation_aborted) and holds nothing; the waiters behind it move up. A task still waiting when
// its execution context goes is destroyed with it, and the waiters behind it move up too.
//
// A lock that takes part in the house's lock order is given its rank (common/lock_order.hpp); the
// test build then checks every read() and write() against the locks the task already holds.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/detail/waiters.hpp"
#include "common/lock_order.hpp"

namespace common {

template <typename T> class AsyncRwLock;

namespace detail {

class RwLockCore final : public Waitable {
public:
  [[nodiscard]] bool try_lock_shared();
  [[nodiscard]] bool try_lock();
  void unlock_shared();
  void unlock();

  // Complete once the lock is held on the waiter's behalf.
  void wait_shared(Wait wait);
  void wait_exclusive(Wait wait);

private:
  bool leave(std::uint64_t id, Waiters &left, Waiters &granted) override;
  void wait(Wait wait, bool exclusive);
  // Hands the lock to the waiters at the front of the line that can have it now; returns them to
  // be completed once `mutex_` is released.
  [[nodiscard]] Waiters grant();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  Waiters line_;
};

} // namespace detail

template <typename T> class ReadGuard {
public:
  ReadGuard(ReadGuard &&other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(std::exchange(other.value_, nullptr)),
        mark_(std::move(other.mark_)) {}
  ReadGuard &operator=(ReadGuard other) noexcept {
    std::swap(core_, other.core_);
    std::swap(value_, other.value_);
    std::swap(mark_, other.mark_);
    return *this;
  }
  ~ReadGuard() {
    if (core_ != nullptr) {
      core_->unlock_shared();
    }
  }

  const T &operator*() const { return *value_; }
  const T *operator->() const { return value_; }

private:
  friend class AsyncRwLock<T>;
  ReadGuard(detail::RwLockCore *core, const T *value, lock_order::Mark mark = {})
      : core_(core), value_(value), mark_(std::move(mark)) {}

  detail::RwLockCore *core_;
  const T *value_;
  [[no_unique_address]] lock_order::Mark mark_;
};

template <typename T> class WriteGuard {
public:
  WriteGuard(WriteGuard &&other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(std::exchange(other.value_, nullptr)),
        mark_(std::move(other.mark_)) {}
  WriteGuard &operator=(WriteGuard other) noexcept {
    std::swap(core_, other.core_);
    std::swap(value_, other.value_);
    std::swap(mark_, other.mark_);
    return *this;
  }
  ~WriteGuard() {
    if (core_ != nullptr) {
      core_->unlock();
    }
  }

  T &operator*() const { return *value_; }
  T *operator->() const { return value_; }

private:
  friend class AsyncRwLock<T>;
  WriteGuard(detail::RwLockCore *core, T *value, lock_order::Mark mark = {})
      : core_(core), value_(value), mark_(std::move(mark)) {}

  detail::RwLockCore *core_;
  T *value_;
  [[no_unique_address]] lock_order::Mark mark_;
};

template <typename T> class AsyncRwLock {
public:
  AsyncRwLock() : AsyncRwLock(T{}) {}
  explicit AsyncRwLock(T value) : core_(std::make_shared<detail::RwLockCore>()), value_(std::move(value)) {}
  AsyncRwLock(T value, [[maybe_unused]] const LockRank &rank) : AsyncRwLock(std::move(value)) {
#ifdef KESTROM_LOCK_ORDER
    rank_ = rank;
#endif
  }

  AsyncRwLock(const AsyncRwLock &) = delete;
  AsyncRwLock &operator=(const AsyncRwLock &) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() {
#ifdef KESTROM_LOCK_ORDER
    const void *task = co_await lock_order::this_task();
    lock_order::before_take(task, rank_);
#endif
    if (!core_->try_lock_shared()) {
      co_await detail::async_wait(core_, &detail::RwLockCore::wait_shared, boost::asio::use_awaitable);
    }
#ifdef KESTROM_LOCK_ORDER
    co_return ReadGuard<T>(core_.get(), &value_, lock_order::Mark(task, rank_));
#else
    co_return ReadGuard<T>(core_.get(), &value_);
#endif
  }

  boost::asio::awaitable<WriteGuard<T>> write() {
#ifdef KESTROM_LOCK_ORDER
    const void *task = co_await lock_order::this_task();
    lock_order::before_take(task, rank_);
#endif
    if (!core_->try_lock()) {
      co_await detail::async_wait(core_, &detail::RwLockCore::wait_exclusive, boost::asio::use_awaitable);
    }
#ifdef KESTROM_LOCK_ORDER
    co_return WriteGuard<T>(core_.get(), &value_, lock_order::Mark(task, rank_));
#else
    co_return WriteGuard<T>(core_.get(), &value_);
#endif
  }

  // Succeeds only when the lock is free for readers and nobody waits.
  std::optional<ReadGuard<T>> try_read() {
    if (!core_->try_lock_shared()) {
      return std::nullopt;
    }
    return ReadGuard<T>(core_.get(), &value_);
  }

  // Succeeds only when the lock is not held at all.
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_lock()) {
      return std::nullopt;
    }
    return WriteGuard<T>(core_.get(), &value_);
  }

private:
  // Shared so that a cancellation arriving late finds it gone rather than dangling.
  std::shared_ptr<detail::RwLockCore> core_;
  T value_;
#ifdef KESTROM_LOCK_ORDER
  LockRank rank_;
#endif
};

} // namespace common
