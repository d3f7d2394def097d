#pragma once
// A simulated hardware watchdog: one holder at a time (EBUSY otherwise), counts keep-alives and
// remembers the timeout; any request can be made to fail. As the hardware, it is armed by the
// first opening and stays armed after a close (there is no magic close): once its timeout (through
// platform::scaled) passes without a keep-alive it expires, which on the board resets the machine;
// here the first expiry is recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/watchdog.hpp"

namespace platform_sim {

enum class WatchdogRequest { GetSupport, SetTimeout, KeepAlive };

class SimWatchdog : public std::enable_shared_from_this<SimWatchdog> {
public:
  SimWatchdog();

  void set_info(const platform::WatchdogInfo &info);

  // `request` fails with `error` from now on; an empty error lets it succeed again.
  void fail(WatchdogRequest request, std::error_code error);

  // The `n`-th keep-alive request (counting every one made, from 1) fails with `error`.
  void fail_keep_alive(unsigned n, std::error_code error);

  [[nodiscard]] unsigned keep_alives() const;         // keep-alives that succeeded
  [[nodiscard]] unsigned keep_alive_requests() const; // keep-alives asked for, failed ones included
  [[nodiscard]] std::optional<std::chrono::seconds> timeout() const;
  [[nodiscard]] bool is_open() const;
  // When the watchdog first went unfed past its timeout; none while it has always been fed in time.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> expired_at() const;

  // Waits until `count` keep-alives have arrived in all; false when `limit` passed first.
  bool wait_for_keep_alives(unsigned count, std::chrono::milliseconds limit) const;

  // Waits until the holder has closed the device; false when `limit` passed first.
  bool wait_for_close(std::chrono::milliseconds limit) const;

  // A new holder of the device, as opening it gives one.
  std::expected<std::unique_ptr<platform::WatchdogDevice>, std::error_code> open();

  // What the holder does.
  std::expected<platform::WatchdogInfo, std::error_code> get_support();
  std::expected<void, std::error_code> set_timeout(std::chrono::seconds timeout);
  std::expected<void, std::error_code> keep_alive();
  void close();

private:
  std::error_code failure(WatchdogRequest request) const;
  // Records the expiry that happened by `now`, if any; under the lock.
  void note_expiry(std::chrono::steady_clock::time_point now) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  platform::WatchdogInfo info_;
  std::map<WatchdogRequest, std::error_code> failures_;
  unsigned keep_alives_ = 0;
  unsigned keep_alive_requests_ = 0;
  std::map<unsigned, std::error_code> failing_keep_alives_;
  std::optional<std::chrono::seconds> timeout_;
  bool open_ = false;
  std::optional<std::chrono::steady_clock::time_point> fed_at_; // armed since the first opening
  mutable std::optional<std::chrono::steady_clock::time_point> expired_at_;
};

} // namespace platform_sim
