/*
 * Runs a background loop that moves each fitted board's temperature toward a steady value and
 * shows the result on the board. The steady value comes from the mean clock of the board's chips
 * and the supply voltage. overheat pins a slot at OVERHEAT_C. temps_ and overheating_ are shared
 * with the loop under mutex_.
 */
#include "sim/thermal.hpp"

#include <algorithm>
#include <cmath>

#include "common/clock.hpp"
#include "platform/path.hpp"

namespace sim {
namespace {

constexpr double NOMINAL_MV = 12800.0;

float mean_clock(const chain::ChipChain &chain) {
  const unsigned chips = chain.chip_count();
  if (chips == 0) {
    return 0.0F;
  }
  float sum = 0.0F;
  for (unsigned chip = 0; chip < chips; ++chip) {
    sum += chain.clock_mhz(chip);
  }
  return sum / static_cast<float>(chips);
}

} // namespace

// Heat grows with the square of the voltage against 12.8 V, so at 6400 mV a board rises a quarter
// as far above ambient as at 12800 mV. Overheating takes precedence over an unpowered supply.
float steady_temperature(float clock_mhz, double millivolts, bool powered, bool overheating) {
  if (overheating) {
    return OVERHEAT_C;
  }
  if (!powered) {
    return AMBIENT_C;
  }
  const double volts = millivolts / NOMINAL_MV;
  return AMBIENT_C + static_cast<float>(HEAT_PER_MHZ * clock_mhz * volts * volts);
}

Thermal::Thermal(std::array<std::optional<Board>, chain::SLOTS> boards, std::function<double()> supply)
    : boards_(std::move(boards)), supply_(std::move(supply)) {
  temps_.fill(AMBIENT_C);
  for (const auto &board : boards_) {
    if (board) {
      board->show(AMBIENT_C);
    }
  }
  // The loop starts last, after every member it reads has been set.
  thread_.emplace("sim-thermal", LOOK_EVERY, [this](common::Clock::duration passed) { warm(passed); });
}

Thermal::~Thermal() = default;

void Thermal::overheat(unsigned slot, bool on) {
  std::lock_guard lock(mutex_);
  overheating_.at(slot) = on;
  // Turning overheat off does not reset the reading, which then decays toward the normal target.
  if (on) {
    temps_.at(slot) = OVERHEAT_C;
  }
}

float Thermal::temperature(unsigned slot) const {
  std::lock_guard lock(mutex_);
  return temps_.at(slot);
}

void Thermal::warm(common::Clock::duration passed) {
  const double millivolts = supply_();
  const auto tau = std::chrono::duration<double>(platform::scaled(TIME_CONSTANT)).count();
  // A first-order lag with tau scaled by platform::scaled. A step as long as tau closes about 63%
  // of the gap, so a board at 30 heading for 70 reaches about 55.3.
  const double share = 1.0 - std::exp(-std::chrono::duration<double>(passed).count() / tau);
  for (unsigned slot = 0; slot < chain::SLOTS; ++slot) {
    const auto &board = boards_[slot];
    if (!board) {
      continue;
    }
    const float clock = mean_clock(*board->chain);
    float now = 0.0F;
    {
      std::lock_guard lock(mutex_);
      // Any positive supply counts as powered, and a board with no chips has mean clock 0, so it
      // settles at ambient.
      const float target = steady_temperature(clock, millivolts, millivolts > 0.0, overheating_[slot]);
      temps_[slot] += static_cast<float>((target - temps_[slot]) * share);
      now = temps_[slot];
    }
    board->show(now);
  }
}

} // namespace sim
