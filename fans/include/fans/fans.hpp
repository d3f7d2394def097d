#pragma once
// The four fans: PWM speed outputs and tachometer captures through sysfs PWM (sysfs_pwm.hpp).
//
// | fan | output (pwmchip, channel) | tachometer (pwmchip, channel) |
// |-----|---------------------------|-------------------------------|
// | 1   | 8, 0                      | 0, 0                          |
// | 2   | 8, 1                      | 0, 2                          |
// | 3   | 8, 2                      | 4, 0                          |
// | 4   | 8, 3                      | 4, 2                          |
//
// Every output runs a 40000 ns period ("40000"); a speed of p % is a duty cycle of p × 400 ns.
// Setting an output writes "period", "duty_cycle" and "enable" ("1"), in that order, with the
// channel exported only for the while. A tachometer's capture line holds its period and duty
// cycle in ns; its speed is 30000000000 / period rpm.
//
// The file work runs on the blocking pool. The daemon keeps the `Fans` record behind an
// asynchronous read/write lock: `set_fans` under the write lock, `update_fan_rpm` under the read
// lock; each RPM slot has a lock of its own, taken only to clear or store a reading.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/locked.hpp"
#include "common/rwlock.hpp"
#include "fans/fans_error.hpp"
#include "platform/blocking.hpp"

namespace fans {

inline constexpr std::uint32_t PERIOD_NS = 40000;

struct FanPwm {
  std::uint32_t chip;
  std::uint32_t channel;
  std::uint32_t duty_ns = PERIOD_NS; // the duty cycle last asked for
};

using RpmSlot = std::shared_ptr<common::Locked<std::optional<std::uint32_t>>>;

struct Fans {
  std::array<std::optional<FanPwm>, 4> outputs;
  std::optional<std::uint32_t> speed; // the percentage every present output last took
  std::array<std::optional<FanPwm>, 4> captures;
  std::array<RpmSlot, 4> rpm;
  platform::BlockingExecutor blocking;
  // Set while a tachometer's read runs on the blocking pool, left behind or not.
  std::shared_ptr<std::array<std::atomic<bool>, 4>> reading = std::make_shared<std::array<std::atomic<bool>, 4>>();
};

using SharedFans = std::shared_ptr<common::AsyncRwLock<Fans>>;

// Opens the four outputs, then the four tachometers; a channel whose chip is missing is left
// absent. Every RPM slot starts absent.
boost::asio::awaitable<SharedFans> open_fans(platform::BlockingExecutor blocking);

// The channel of an existing chip; the channel folder itself is not looked at.
boost::asio::awaitable<std::expected<FanPwm, FansError>> open_fan_pwm(platform::BlockingExecutor blocking,
                                                                      std::uint32_t chip, std::uint32_t channel);

boost::asio::awaitable<std::expected<void, FansError>> set_fan_pwm(platform::BlockingExecutor blocking, FanPwm &pwm,
                                                                   std::uint32_t duty_ns);

// Sets every present output, in fan order, to `percent` (clamped to 100: the kernel refuses a
// duty cycle above the period). The first failure is returned at once and leaves `speed` as it
// was; otherwise `speed` becomes the percentage applied.
boost::asio::awaitable<std::expected<void, FansError>> set_fans(Fans &fans, std::uint32_t percent);

// (period, duty cycle) in ns; FailedCapture unless the line holds exactly two numbers.
boost::asio::awaitable<std::expected<std::pair<std::uint32_t, std::uint32_t>, FansError>>
read_fan_capture(platform::BlockingExecutor blocking, const FanPwm &pwm);

// Clears RPM slot `fan` (1 to 4), then stores a good reading of its tachometer; a missing
// tachometer, a failed or malformed capture, a period of 0 or a read that takes longer than
// `limit` leave it absent; so does a read of the same tachometer still hanging from before, which
// is not started twice.
boost::asio::awaitable<void> update_fan_rpm(const Fans &fans, unsigned fan, std::chrono::milliseconds limit);

// The duty cycle of a percentage, clamped to 100.
[[nodiscard]] std::uint32_t duty_for_percent(std::uint32_t percent);

// The numbers of a capture line: trimmed, split at runs of blanks, each piece an unsigned 32-bit
// decimal with an optional "+"; pieces that are no such number are dropped.
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_capture(std::string_view line);

// 30000000000 / period, truncated and saturated to 32 bits; no reading for a period of 0.
[[nodiscard]] std::optional<std::uint32_t> rpm_of_period(std::uint32_t period_ns);

} // namespace fans
