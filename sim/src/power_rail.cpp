/*
 * Presents a simulated GPIO line as a power rail that is on while the line is requested as an
 * output and driven low. wire hooks each set of the line, so that every on_change listener hears
 * about it.
 */
#include "sim/power_rail.hpp"

namespace sim {

PowerRail::PowerRail(std::shared_ptr<platform_sim::SimGpioChip> chip, std::uint32_t line)
    : chip_(std::move(chip)), line_(line) {}

std::shared_ptr<PowerRail> PowerRail::wire(std::shared_ptr<platform_sim::SimGpioChip> chip, std::uint32_t line) {
  std::shared_ptr<PowerRail> rail(new PowerRail(chip, line));
  // The chip keeps the hook; a weak reference lets the rail go first.
  chip->on_set(line, [weak = std::weak_ptr(rail)](std::uint8_t level) {
    if (const auto self = weak.lock()) {
      self->changed(level == 0);
    }
    return std::error_code{};
  });
  return rail;
}

bool PowerRail::is_on() const {
  const auto line = chip_->line(line_);
  return line.requested && line.direction == platform::LineDirection::Output && line.value == 0;
}

void PowerRail::on_change(std::function<void(bool)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

// Listeners are copied under the lock and called outside it, so a listener may add another
// listener without waiting on mutex_.
void PowerRail::changed(bool on) {
  std::vector<std::function<void(bool)>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = listeners_;
  }
  for (const auto &listener : listeners) {
    listener(on);
  }
}

} // namespace sim
