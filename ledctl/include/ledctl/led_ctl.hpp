#pragma once
// The two front-panel LEDs ("red_led_fp", "green_led_fp") and the patterns shown on them.
//
// | pattern | first write                  | second write                 | selected by      |
// |---------|------------------------------|------------------------------|------------------|
// | 0       | red none                     | green none                   | clear            |
// | 1       | red timer p                  | green timer p, p / 2 later   | blink_alternate  |
// | 4       | green default-on             | red none                     | steady_green     |
// | 5       | red default-on               | green none                   | steady_red       |
// | 10      | green default-on             | red default-on               | steady_both      |
//
// Selecting a pattern stores it (and the blink period, or none), then writes the LEDs only while
// `show_pattern` holds; `clear` also needs `enabled`. The identify display (red heartbeat, green
// none) turns `show_pattern` off until it is switched off again, which shows the stored pattern.
// An LED whose trigger could not be opened is absent and skipped. A failed write is logged at warn,
// target "ledctl", and the other LED is still written; no operation returns an error.
//
// The daemon keeps one LedCtl behind an asynchronous read/write lock. Alternate blinking starts
// the green timer half a period after the red one: use the `blink_alternate` and `set_pattern`
// tasks of blink.hpp, which wait with a timer and do not hold the lock across the wait; the
// methods here do only the part under the lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "ledctl/led.hpp"
#include "ledctl/led_files.hpp"

namespace ledctl {

enum class Pattern : std::uint8_t {
  Clear = 0,
  BlinkAlternate = 1,
  SteadyGreen = 4,
  SteadyRed = 5,
  SteadyBoth = 10,
};

// The second half of alternate blinking: start the green timer after `delay`, unless the LEDs
// were written or the controller replaced in between.
struct PendingGreen {
  std::uint64_t generation;
  std::uint32_t period_ms;
  std::chrono::milliseconds delay;
};

class LedCtl {
public:
  // Opens both LEDs; one that cannot be opened is left absent. Never fails, and leaves the LEDs
  // as they are.
  explicit LedCtl(std::shared_ptr<LedFiles> files = sysfs_led_files());

  void clear();
  void steady_green();
  void steady_red();
  void steady_both();
  // Stores pattern 1 with `period_ms` and starts the red timer; the green one is left pending.
  [[nodiscard]] std::optional<PendingGreen> begin_blink_alternate(std::uint32_t period_ms);
  void finish_blink_alternate(const PendingGreen &pending);
  // true: the identify display; false: the stored pattern again (an alternate blink with the
  // stored period, or 100 ms, leaves its green half pending).
  [[nodiscard]] std::optional<PendingGreen> set_pattern(bool identify);

  [[nodiscard]] static std::expected<LedMode, LedError> get_mode(const Led &led) { return led.get_mode(); }

  [[nodiscard]] const std::optional<Led> &red_led() const { return red_led_; }
  [[nodiscard]] const std::optional<Led> &green_led() const { return green_led_; }
  [[nodiscard]] Pattern pattern() const { return pattern_; }
  [[nodiscard]] std::optional<std::uint32_t> period() const { return period_; }
  [[nodiscard]] bool enabled() const { return enabled_; }
  [[nodiscard]] bool show_pattern() const { return show_pattern_; }
  // The connect step turns it off after a run found no board, so the red display outlives the
  // run's clear.
  void set_enabled(bool enabled) { enabled_ = enabled; }

private:
  void select(Pattern pattern, std::optional<std::uint32_t> period);
  void write_steady(Pattern pattern);
  std::optional<PendingGreen> start_blink();

  std::optional<Led> red_led_;
  std::optional<Led> green_led_;
  Pattern pattern_ = Pattern::Clear;
  std::optional<std::uint32_t> period_;
  bool enabled_ = true;
  bool show_pattern_ = true;
  // Changes with every write of the LEDs, unique across controllers.
  std::uint64_t generation_;
};

} // namespace ledctl
