#pragma once
// The hash boards' power: the power supply's output, switched by its enable line (gpiochip5
// line 2, 0 = on). Other simulated parts (the chip chains) read it or are told of each change.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform_sim/gpio.hpp"

namespace sim {

class PowerRail : public std::enable_shared_from_this<PowerRail> {
public:
  // Wires the rail to `line` of `chip`; the rail then follows every level driven on it.
  static std::shared_ptr<PowerRail> wire(std::shared_ptr<platform_sim::SimGpioChip> chip, std::uint32_t line);

  // On while the line is held as an output at 0.
  [[nodiscard]] bool is_on() const;

  // Called with the new state each time a holder drives the line, before the level is applied.
  void on_change(std::function<void(bool on)> listener);

private:
  PowerRail(std::shared_ptr<platform_sim::SimGpioChip> chip, std::uint32_t line);
  void changed(bool on);

  std::shared_ptr<platform_sim::SimGpioChip> chip_;
  std::uint32_t line_;
  mutable std::mutex mutex_;
  std::vector<std::function<void(bool)>> listeners_;
};

} // namespace sim
