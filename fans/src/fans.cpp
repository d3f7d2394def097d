/*
 * Drives the fans through sysfs PWM. Each `*_now` helper does blocking file work, and the public
 * coroutines run those helpers on the blocking pool with run_blocking. Setting an output or
 * reading a capture exports the channel, does the writes or the read, and unexports it.
 * `update_fan_rpm` does not use run_blocking: it posts the read itself and waits for the result
 * through a one-slot channel with a time limit, so a read that hangs can be left behind.
 */
#include "fans/fans.hpp"

#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/channel.hpp"
#include "common/select.hpp"

#include "fans/sysfs_pwm.hpp"

namespace fans {
namespace {

using boost::asio::awaitable;

struct Channel {
  std::uint32_t chip;
  std::uint32_t channel;
};

// Index i of either table belongs to fan i + 1, matching the order of `Fans::outputs`, `captures`
// and `rpm`.
constexpr std::array<Channel, 4> OUTPUTS{{{8, 0}, {8, 1}, {8, 2}, {8, 3}}};
constexpr std::array<Channel, 4> TACHOMETERS{{{0, 0}, {0, 2}, {4, 0}, {4, 2}}};

std::expected<void, FansError> set_fan_pwm_now(FanPwm &pwm, std::uint32_t duty_ns) {
  // Recorded before any write, so `duty_ns` holds the requested value even when setting fails.
  pwm.duty_ns = duty_ns;
  const auto chip = pwm.chip;
  const auto channel = pwm.channel;
  // A refused period or duty cycle fails the setting as a refused enable does.
  auto set = sysfs_pwm::with_exported(chip, channel, [&]() -> std::expected<void, PwmError> {
    // The period goes in before the duty cycle, since the kernel refuses a duty cycle above the
    // period.
    if (auto written = sysfs_pwm::write_attribute(chip, channel, "period", std::to_string(PERIOD_NS)); !written) {
      return written;
    }
    if (auto written = sysfs_pwm::write_attribute(chip, channel, "duty_cycle", std::to_string(duty_ns)); !written) {
      return written;
    }
    return sysfs_pwm::write_attribute(chip, channel, "enable", "1");
  });
  if (!set) {
    return std::unexpected(FansError::sysfs_pwm(set.error()));
  }
  return {};
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, FansError> read_fan_capture_now(const FanPwm &pwm) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reading;
  // The body succeeds even when the line does not parse. `reading` then stays empty and becomes
  // FailedCapture below, while I/O failures are reported first as SysfsPwm.
  auto read = sysfs_pwm::with_exported(pwm.chip, pwm.channel, [&]() -> std::expected<void, PwmError> {
    auto line = sysfs_pwm::read_capture(pwm.chip, pwm.channel);
    if (!line) {
      return std::unexpected(line.error());
    }
    reading = parse_capture(*line);
    return {};
  });
  if (!read) {
    return std::unexpected(FansError::sysfs_pwm(read.error()));
  }
  if (!reading) {
    return std::unexpected(FansError::failed_capture());
  }
  return *reading;
}

// Only the chip folder is checked. A nonexistent channel shows up later, when it is exported.
std::expected<FanPwm, FansError> open_fan_pwm_now(std::uint32_t chip, std::uint32_t channel) {
  if (auto checked = sysfs_pwm::check_chip(chip); !checked) {
    return std::unexpected(FansError::sysfs_pwm(checked.error()));
  }
  return FanPwm{chip, channel, PERIOD_NS};
}

} // namespace

awaitable<SharedFans> open_fans(platform::BlockingExecutor blocking) {
  // One blocking job opens all eight channels. A failure leaves that slot empty and is not
  // reported.
  auto open = [blocking] {
    Fans fans{.blocking = blocking};
    for (std::size_t i = 0; i < OUTPUTS.size(); ++i) {
      if (auto pwm = open_fan_pwm_now(OUTPUTS[i].chip, OUTPUTS[i].channel)) {
        fans.outputs[i] = *pwm;
      }
    }
    for (std::size_t i = 0; i < TACHOMETERS.size(); ++i) {
      if (auto pwm = open_fan_pwm_now(TACHOMETERS[i].chip, TACHOMETERS[i].channel)) {
        fans.captures[i] = *pwm;
      }
    }
    // `Fans` leaves the RPM pointers null, and `update_fan_rpm` dereferences them without
    // checking, so every slot is created here.
    for (auto &slot : fans.rpm) {
      slot = std::make_shared<common::Locked<std::optional<std::uint32_t>>>();
    }
    return std::make_shared<common::AsyncRwLock<Fans>>(std::move(fans));
  };
  co_return co_await platform::run_blocking(blocking, std::move(open));
}

awaitable<std::expected<FanPwm, FansError>> open_fan_pwm(platform::BlockingExecutor blocking, std::uint32_t chip,
                                                         std::uint32_t channel) {
  auto open = [chip, channel] { return open_fan_pwm_now(chip, channel); };
  co_return co_await platform::run_blocking(blocking, std::move(open));
}

awaitable<std::expected<void, FansError>> set_fan_pwm(platform::BlockingExecutor blocking, FanPwm &pwm,
                                                      std::uint32_t duty_ns) {
  // `pwm` is captured by reference, so the caller must keep it alive until the await completes.
  auto set = [&pwm, duty_ns] { return set_fan_pwm_now(pwm, duty_ns); };
  co_return co_await platform::run_blocking(blocking, std::move(set));
}

awaitable<std::expected<void, FansError>> set_fans(Fans &fans, std::uint32_t percent) {
  // `speed` records the clamped value, so a request for 150 is stored as 100.
  const auto applied = std::min<std::uint32_t>(percent, 100);
  const auto duty = duty_for_percent(applied);
  auto set_all = [&fans, duty]() -> std::expected<void, FansError> {
    for (auto &output : fans.outputs) {
      if (!output) {
        continue;
      }
      // Stops at the first failure. Outputs already set keep the new duty cycle, while `speed`
      // keeps its old value.
      if (auto set = set_fan_pwm_now(*output, duty); !set) {
        return set;
      }
    }
    return {};
  };
  if (auto set = co_await platform::run_blocking(fans.blocking, std::move(set_all)); !set) {
    co_return set;
  }
  fans.speed = applied;
  co_return std::expected<void, FansError>{};
}

awaitable<std::expected<std::pair<std::uint32_t, std::uint32_t>, FansError>>
read_fan_capture(platform::BlockingExecutor blocking, const FanPwm &pwm) {
  // The FanPwm is copied so the job does not depend on the caller's object.
  auto read = [pwm] { return read_fan_capture_now(pwm); };
  co_return co_await platform::run_blocking(blocking, std::move(read));
}

awaitable<void> update_fan_rpm(const Fans &fans, unsigned fan, std::chrono::milliseconds limit) {
  // `fan` must be 1 to 4. At 0 the unsigned subtraction wraps, and at() throws std::out_of_range
  // as it does for 5.
  const auto &slot = fans.rpm.at(fan - 1);
  // Cleared first, so a skipped, failed or late read leaves no stale reading.
  slot->write([](auto &rpm) { rpm.reset(); });
  const auto &tachometer = fans.captures.at(fan - 1);
  if (!tachometer) {
    co_return;
  }
  // The read runs on the blocking pool on its own: one that hangs is left behind after `limit`
  // and its late result, sent to nobody, is dropped. While it hangs, no other read of the same
  // tachometer starts: each would hold one more thread of the pool.
  if ((*fans.reading)[fan - 1].exchange(true)) {
    co_return;
  }
  // One slot for the single result, so the job's try_send does not wait.
  auto [reading_tx, reading_rx] = common::channel<std::expected<std::pair<std::uint32_t, std::uint32_t>, FansError>>(1);
  boost::asio::post(fans.blocking,
                    [pwm = *tachometer, tx = std::move(reading_tx), reading = fans.reading, index = fan - 1]() mutable {
                      auto got = read_fan_capture_now(pwm);
                      // Ended before it is handed over: whoever has the result may read again.
                      (*reading)[index] = false;
                      (void)tx.try_send(std::move(got));
                    });
  const auto got = co_await common::recv_within(reading_rx, limit);
  // Peels the result of the timed receive down to the read's own result. An empty or failed result
  // at any layer leaves the slot absent.
  if (!got || !*got || !**got) {
    co_return;
  }
  // A period of 0 gives no rpm, so the slot stays cleared.
  if (const auto rpm = rpm_of_period((**got)->first)) {
    slot->write([&](auto &value) { value = *rpm; });
  }
}

} // namespace fans
