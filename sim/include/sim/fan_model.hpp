#pragma once
// The simulated fans turning: each fan's tachometer capture (fan_tree.hpp) follows the duty cycle
// of its speed output, as a fan's speed follows its drive.
//
//   speed the fan heads for = MAX_RPM x duty_cycle / period   (0 unless "enable" reads 1)
//   capture                 = "<30000000000 / rpm> <half that>\n" in ns (two pulses per turn)
//
// A fan comes within 1/e of a new speed in SPIN_UP (through platform::scaled) of the common
// clock's time, speeding up and slowing down alike; below STALL_RPM it stands and its capture
// reads "0 0", as a tachometer without pulses does. A fan stopped on demand (a seized rotor)
// stands at once whatever its drive, until it is let go. The capture is replaced whole, so that a
// reader never meets half a line.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "common/clock.hpp"
#include "sim/fan_tree.hpp"
#include "sim/look_thread.hpp"

namespace sim {

inline constexpr double MAX_RPM = 6000.0;
inline constexpr double STALL_RPM = 300.0;
inline constexpr std::chrono::seconds SPIN_UP{3};

class FanModel {
public:
  // On the tree of fan_tree.hpp, which must exist.
  FanModel();
  ~FanModel();
  FanModel(const FanModel &) = delete;
  FanModel &operator=(const FanModel &) = delete;

  // Fan 1 to 4 stands (on) or turns with its drive again (off).
  void stop(unsigned fan, bool on);
  // Fan 1 to 4's speed now.
  [[nodiscard]] double rpm(unsigned fan) const;

private:
  // How often the model looks; each look moves it by the time the clock has moved since the last.
  static constexpr std::chrono::milliseconds LOOK_EVERY{50};

  void turn(common::Clock::duration passed);

  mutable std::mutex mutex_;
  std::array<double, 4> rpm_{};
  std::array<bool, 4> stopped_{};
  std::array<std::uint32_t, 4> shown_period_{}; // the capture's period as last written
  LookThread thread_;
};

} // namespace sim
