/*
 * Simulates a watchdog device that only one holder can open at a time. The handle forwards
 * get_support, set_timeout and keep_alive to the model, and its destructor calls close. Each feed
 * or timeout change sets fed_at_. note_expiry checks the last feed plus the scaled timeout against
 * now and latches the first missed deadline in expired_at_. Failures can be injected per request
 * type or for the nth keep-alive request. Tests wait on changed_ for a number of keep-alives or
 * for the close.
 */
#include "platform_sim/watchdog.hpp"

#include <algorithm>
#include <string_view>

#include "common/clock.hpp"
#include "platform/path.hpp"

#include "os_result.hpp"

namespace platform_sim {
namespace {

class SimWatchdogHandle final : public platform::WatchdogDevice {
public:
  explicit SimWatchdogHandle(std::shared_ptr<SimWatchdog> watchdog) : watchdog_(std::move(watchdog)) {}
  ~SimWatchdogHandle() override { watchdog_->close(); }
  SimWatchdogHandle(const SimWatchdogHandle &) = delete;
  SimWatchdogHandle &operator=(const SimWatchdogHandle &) = delete;

  std::expected<platform::WatchdogInfo, platform::Error> get_support() override {
    return os_result(watchdog_->get_support());
  }
  std::expected<void, platform::Error> set_timeout(std::chrono::seconds timeout) override {
    return os_result(watchdog_->set_timeout(timeout));
  }
  std::expected<void, platform::Error> keep_alive() override { return os_result(watchdog_->keep_alive()); }

private:
  std::shared_ptr<SimWatchdog> watchdog_;
};

} // namespace

SimWatchdog::SimWatchdog() {
  constexpr std::string_view identity = "Simulated Watchdog";
  info_.options = 0x8180; // WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE | WDIOF_SETTIMEOUT
  std::copy(identity.begin(), identity.end(), info_.identity.begin());
}

void SimWatchdog::set_info(const platform::WatchdogInfo &info) {
  std::lock_guard lock(mutex_);
  info_ = info;
}

void SimWatchdog::fail(WatchdogRequest request, std::error_code error) {
  std::lock_guard lock(mutex_);
  failures_[request] = error;
}

void SimWatchdog::fail_keep_alive(unsigned n, std::error_code error) {
  std::lock_guard lock(mutex_);
  failing_keep_alives_[n] = error;
}

unsigned SimWatchdog::keep_alive_requests() const {
  std::lock_guard lock(mutex_);
  return keep_alive_requests_;
}

unsigned SimWatchdog::keep_alives() const {
  std::lock_guard lock(mutex_);
  return keep_alives_;
}

std::optional<std::chrono::seconds> SimWatchdog::timeout() const {
  std::lock_guard lock(mutex_);
  return timeout_;
}

bool SimWatchdog::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<std::chrono::steady_clock::time_point> SimWatchdog::expired_at() const {
  std::lock_guard lock(mutex_);
  // Expiry is checked lazily: only here and when a feed or a timeout change happens.
  note_expiry(common::Clock::now());
  return expired_at_;
}

void SimWatchdog::note_expiry(std::chrono::steady_clock::time_point now) const {
  // A latched expiry is never recomputed. Nothing can expire before the first open or before a
  // timeout is set.
  if (expired_at_ || !fed_at_ || !timeout_) {
    return;
  }
  // The timeout passes through platform::scaled in milliseconds; for example, 10 s enters as 10000
  // ms before scaling.
  const auto due = *fed_at_ + platform::scaled(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_));
  if (now > due) {
    // The deadline itself is recorded, not the moment the miss was noticed.
    expired_at_ = due;
  }
}

bool SimWatchdog::wait_for_keep_alives(unsigned count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is rechecked on each wake-up. The result is false if the count is not reached
  // within limit.
  return changed_.wait_for(lock, limit, [&] { return keep_alives_ >= count; });
}

bool SimWatchdog::wait_for_close(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !open_; });
}

std::expected<std::unique_ptr<platform::WatchdogDevice>, std::error_code> SimWatchdog::open() {
  std::lock_guard lock(mutex_);
  // A second open gets EBUSY until the first handle is destroyed.
  if (open_) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  open_ = true;
  // Only the first open starts the clock. A reopen keeps the old feed time, so time spent closed
  // without feeding still counts.
  if (!fed_at_) {
    fed_at_ = common::Clock::now();
  }
  return std::make_unique<SimWatchdogHandle>(shared_from_this());
}

std::expected<platform::WatchdogInfo, std::error_code> SimWatchdog::get_support() {
  std::lock_guard lock(mutex_);
  if (const auto error = failure(WatchdogRequest::GetSupport)) {
    return std::unexpected(error);
  }
  return info_;
}

std::expected<void, std::error_code> SimWatchdog::set_timeout(std::chrono::seconds timeout) {
  std::lock_guard lock(mutex_);
  if (const auto error = failure(WatchdogRequest::SetTimeout)) {
    return std::unexpected(error);
  }
  // A deadline already missed under the old timeout is latched before the new timeout, counted
  // from now, replaces it.
  note_expiry(common::Clock::now());
  timeout_ = timeout;
  fed_at_ = common::Clock::now();
  return {};
}

std::expected<void, std::error_code> SimWatchdog::keep_alive() {
  {
    std::lock_guard lock(mutex_);
    // The request is counted before the failure checks. So fail_keep_alive(2, …) hits the second
    // request whether or not the first one succeeded.
    ++keep_alive_requests_;
    if (const auto error = failure(WatchdogRequest::KeepAlive)) {
      return std::unexpected(error);
    }
    if (const auto it = failing_keep_alives_.find(keep_alive_requests_); it != failing_keep_alives_.end()) {
      return std::unexpected(it->second);
    }
    const auto now = common::Clock::now();
    note_expiry(now);
    fed_at_ = now;
    // Only a successful feed counts here, and only it wakes waiters.
    ++keep_alives_;
  }
  changed_.notify_all();
  return {};
}

void SimWatchdog::close() {
  {
    std::lock_guard lock(mutex_);
    // Closing does not stop expiry tracking: fed_at_ and timeout_ stay as they were.
    open_ = false;
  }
  changed_.notify_all();
}

std::error_code SimWatchdog::failure(WatchdogRequest request) const {
  const auto it = failures_.find(request);
  // An empty error_code means no failure is injected. The caller holds the mutex.
  return it == failures_.end() ? std::error_code{} : it->second;
}

} // namespace platform_sim
