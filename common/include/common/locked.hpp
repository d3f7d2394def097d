#pragma once
// Shared state that is only copied out or changed in one step. Readers share the lock, an update
// holds it alone; neither may be held across co_await (the lock blocks the thread).

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace common {

template <typename T> class Locked {
public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

  // A copy of the value.
  [[nodiscard]] T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Applies `fn(const T&)` under the shared lock and returns its result: a look at a large value
  // without copying it whole.
  template <typename F> std::invoke_result_t<F, const T &> read(F &&fn) const {
    std::shared_lock lock(mutex_);
    return std::invoke(std::forward<F>(fn), std::as_const(value_));
  }

  // Applies one update `fn(T&)` under the exclusive lock and returns its result.
  template <typename F> std::invoke_result_t<F, T &> write(F &&fn) {
    std::unique_lock lock(mutex_);
    return std::invoke(std::forward<F>(fn), value_);
  }

private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

} // namespace common
