/*
 * Implements the controller. Each selector first stores the pattern and period through select,
 * then writes only while show_pattern_ holds; clear also needs enabled_. Before writing, it takes
 * a new generation, which makes any outstanding PendingGreen stale. set_pattern turns identify on
 * by writing the heartbeat display directly, and turns it off by replaying the stored pattern's
 * selector. Failed writes are only logged, so one LED's failure never stops the write to the
 * other.
 */
#include "ledctl/led_ctl.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include "common/os_error.hpp"
#include "log.hpp"

namespace ledctl {
namespace {

// The period used when identify ends on an alternate blink that has no stored period.
constexpr std::uint32_t DEFAULT_BLINK_MS = 100;

// A process-wide atomic counter whose first value is 1, so no two controllers, or two writes,
// share a generation, even with concurrent callers.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

// Logs the prefix followed by the OS error text, such as "red_led.set_state: Input/output error
// (os error 5)".
void logged(const std::expected<void, std::error_code> &written, std::string_view what) {
  if (!written) {
    log->warn("{}{}", what, common::os_error_text(written.error()));
  }
}

} // namespace

// The generation is taken before the LEDs open. A failed open leaves that optional empty, and
// nothing is written here.
LedCtl::LedCtl(std::shared_ptr<LedFiles> files) : generation_(next_generation()) {
  if (auto red = Led::open(files, "red_led_fp")) {
    red_led_ = std::move(*red);
  }
  if (auto green = Led::open(files, "green_led_fp")) {
    green_led_ = std::move(*green);
  }
}

void LedCtl::select(Pattern pattern, std::optional<std::uint32_t> period) {
  pattern_ = pattern;
  period_ = period;
}

// The pattern is stored even when nothing is written, so a clear made during identify shows once
// identify ends. With enabled_ false, the LEDs keep whatever was last written.
void LedCtl::clear() {
  select(Pattern::Clear, std::nullopt);
  if (!show_pattern_ || !enabled_) {
    return;
  }
  generation_ = next_generation();
  if (red_led_) {
    logged(red_led_->clear(), "red_led.clear: ");
  }
  if (green_led_) {
    logged(green_led_->clear(), "green_led.clear: ");
  }
}

void LedCtl::steady_green() {
  select(Pattern::SteadyGreen, std::nullopt);
  write_steady(Pattern::SteadyGreen);
}

void LedCtl::steady_red() {
  select(Pattern::SteadyRed, std::nullopt);
  write_steady(Pattern::SteadyRed);
}

void LedCtl::steady_both() {
  select(Pattern::SteadyBoth, std::nullopt);
  write_steady(Pattern::SteadyBoth);
}

// Each steady pattern writes the lit LED first and the other one second; pattern 10 writes green
// before red.
void LedCtl::write_steady(Pattern pattern) {
  if (!show_pattern_) {
    return;
  }
  generation_ = next_generation();
  const auto set = [](std::optional<Led> &led, bool on, std::string_view what) {
    if (led) {
      logged(led->set_state(on), what);
    }
  };
  switch (pattern) {
  case Pattern::SteadyGreen:
    set(green_led_, true, "green_led.set_state: ");
    set(red_led_, false, "red_led.set_state: ");
    break;
  case Pattern::SteadyRed:
    set(red_led_, true, "red_led.set_state: ");
    set(green_led_, false, "green_led.set_state: ");
    break;
  case Pattern::SteadyBoth:
    set(green_led_, true, "green_led.set_state: ");
    set(red_led_, true, "red_led.set_state: ");
    break;
  default: break;
  }
}

// The pattern and period are stored even while identifying, so they can be replayed later. The
// returned half carries the generation just taken and half the period, so 300 ms gives a 150 ms
// delay. It is returned even when the red LED is absent.
std::optional<PendingGreen> LedCtl::begin_blink_alternate(std::uint32_t period_ms) {
  select(Pattern::BlinkAlternate, period_ms);
  if (!show_pattern_) {
    return std::nullopt;
  }
  generation_ = next_generation();
  if (red_led_) {
    logged(red_led_->set_timer(period_ms), "red_led.set_timer: ");
  }
  return PendingGreen{generation_, period_ms, std::chrono::milliseconds(period_ms / 2)};
}

void LedCtl::finish_blink_alternate(const PendingGreen &pending) {
  // A different generation means something wrote the LEDs after the blink began, so the green half
  // is dropped. An absent green LED is skipped too.
  if (pending.generation != generation_ || !green_led_) {
    return;
  }
  logged(green_led_->set_timer(pending.period_ms), "green_led.set_timer: ");
}

std::optional<PendingGreen> LedCtl::set_pattern(bool identify) {
  if (identify) {
    // Identify takes a new generation, so any pending green half is dropped. It does not check
    // enabled_.
    generation_ = next_generation();
    if (red_led_) {
      logged(red_led_->set_heartbeat(), "red_led.set_heartbeat: ");
    }
    if (green_led_) {
      logged(green_led_->set_state(false), "green_led.set_state: ");
    }
    show_pattern_ = false;
    return std::nullopt;
  }
  // Set before the replay, because each selector writes only while it holds; the replay stores the
  // same pattern and period again.
  show_pattern_ = true;
  switch (pattern_) {
  case Pattern::Clear: clear(); break;
  // Returned so the caller can schedule the green half; the other patterns leave nothing pending.
  case Pattern::BlinkAlternate: return begin_blink_alternate(period_.value_or(DEFAULT_BLINK_MS));
  case Pattern::SteadyGreen: steady_green(); break;
  case Pattern::SteadyRed: steady_red(); break;
  case Pattern::SteadyBoth: steady_both(); break;
  }
  return std::nullopt;
}

} // namespace ledctl
