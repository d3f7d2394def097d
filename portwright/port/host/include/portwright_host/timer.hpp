#pragma once
// A basic timer on the host. Its counter moves only when a test or the simulator lets timer ticks pass;
// reaching period + 1 is an update, which interrupts the firmware inside that call. Any thread may use it.

#include <cstdint>

#include "portwright_hal/timer.hpp"

namespace portwright::host {

class FakeTimer {
public:
  // The timer with this base address (see the firmware's board table).
  explicit FakeTimer(std::uint32_t base);

  [[nodiscard]] bool initialised() const;
  [[nodiscard]] hal::TimerConfig config() const;
  [[nodiscard]] bool running() const;
  [[nodiscard]] unsigned start_count() const;

  // Lets `ticks` ticks pass; true when the timer updated.
  bool advance(std::uint32_t ticks);

private:
  std::uint32_t base_;
};

} // namespace portwright::host
