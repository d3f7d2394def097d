#pragma once
// The temperatures of the simulated boards. A fitted board heats with what its chips draw, in
// proportion to their mean clock (read from their PLL registers) and to the square of the supply's
// output voltage, and cools toward the air; unpowered it cools to the air. Its sensors (the PIC's
// on a BC board, the two sensor chips on an F board) read the board's temperature.
//
//   steady temperature = AMBIENT_C + HEAT_PER_MHZ x mean clock x (volts / 12.8)^2
//   400 MHz at 13.3 V: about 42 °C; 50 MHz: about 27 °C
//
// A board comes within 1/e of a new steady temperature in TIME_CONSTANT (through platform::scaled)
// of the common clock's time: the model warms as far as that clock has moved, however often the
// host lets its thread look, and stands still while a test's manual clock does.
// Overheating on demand: the board's cooling fails and it stands at OVERHEAT_C from then on.

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "sim/chain/chains.hpp"
#include "sim/look_thread.hpp"

namespace sim {

inline constexpr float AMBIENT_C = 25.0F;
inline constexpr float HEAT_PER_MHZ = 0.04F;
inline constexpr float OVERHEAT_C = 110.0F;
inline constexpr std::chrono::seconds TIME_CONSTANT{60};

// The steady temperature of a board whose chips run at `clock_mhz` on `millivolts`.
[[nodiscard]] float steady_temperature(float clock_mhz, double millivolts, bool powered, bool overheating);

class Thermal {
public:
  struct Board {
    std::shared_ptr<chain::ChipChain> chain;
    std::function<void(float celsius)> show; // sets the board's sensors
  };

  // `supply` gives the output in mV, 0 when off.
  Thermal(std::array<std::optional<Board>, chain::SLOTS> boards, std::function<double()> supply);
  ~Thermal();
  Thermal(const Thermal &) = delete;
  Thermal &operator=(const Thermal &) = delete;

  void overheat(unsigned slot, bool on);
  [[nodiscard]] float temperature(unsigned slot) const;

private:
  // How often the model looks; each look moves it by the time the clock has moved since the last.
  static constexpr std::chrono::milliseconds LOOK_EVERY{20};

  void warm(common::Clock::duration passed);

  std::array<std::optional<Board>, chain::SLOTS> boards_;
  std::function<double()> supply_;
  mutable std::mutex mutex_;
  std::array<float, chain::SLOTS> temps_;
  std::array<bool, chain::SLOTS> overheating_{};
  std::optional<LookThread> thread_; // started once the boards show their first temperature
};

} // namespace sim
