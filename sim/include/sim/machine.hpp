#pragma once
// The simulated machine as the daemon's board link meets it: the board's devices and peripherals
// (peripherals.hpp), the co-processor on "/dev/rpmsg-sdb" and "/dev/ttyRPMSG0" (coprocessor.hpp),
// and a hash board of either kind, or none, in each slot:
//
// | kind | on the slot's bus                          | chain                  |
// |------|--------------------------------------------|------------------------|
// | BC   | PIC at 0x20, EEPROM at 0x50                | family and chip count  |
// | F    | sensors at 0x48 and 0x4C, EEPROM at 0x50   | as given               |
// | none | nothing; the board-detect line reads 0     | none                   |
//
// A present board's detect line reads 1. When wired (the default) every chain runs only while the
// power supply's output is on and the slot's reset line is at 1, as on the board; unwired chains
// always run. Heated, each board's sensors follow its temperature (thermal.hpp), which a test can
// drive to overheating. With `fans_turn`, the fans' tachometers follow their drive (fan_model.hpp).
// Set the platform's root first (ScratchRoot); one machine at a time, as the
// co-processor allows.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/platform.hpp"
#include "platform_sim/devices.hpp"
#include "sim/chain/chains.hpp"
#include "sim/coprocessor.hpp"
#include "sim/fan_model.hpp"
#include "sim/peripherals.hpp"
#include "sim/temp_sensor_model.hpp"
#include "sim/thermal.hpp"

namespace sim {

enum class BoardKind { BC, F };

struct BoardSetup {
  BoardKind kind = BoardKind::BC;
  chain::ChipFamily family = chain::ChipFamily::Bm1366;
  unsigned chips = 110;
  chain::Faults faults{};
};

struct MachineSetup {
  std::array<std::optional<BoardSetup>, chain::SLOTS> slots{};
  std::uint16_t psu_type = 0x76;
  bool wired = true;
  // The boards' sensors follow their temperature (thermal.hpp); off, they read what a test sets.
  bool heated = false;
  // The fans' tachometers follow their drive (fan_model.hpp); off, the captures read what a test sets.
  bool fans_turn = false;
};

class SimMachine {
public:
  explicit SimMachine(const MachineSetup &setup);
  ~SimMachine();
  SimMachine(const SimMachine &) = delete;
  SimMachine &operator=(const SimMachine &) = delete;

  // The factories the daemon is given.
  [[nodiscard]] platform::Platform platform() const;

  [[nodiscard]] platform_sim::Devices &devices() const { return *devices_; }
  [[nodiscard]] const Peripherals &peripherals() const { return peripherals_; }
  [[nodiscard]] const BoardSlot &slot(unsigned index) const { return peripherals_.slots.at(index); }
  // Null for an empty slot.
  [[nodiscard]] std::shared_ptr<chain::ChipChain> chain(unsigned slot) const { return chains_->chain(slot); }
  // An F board's sensor `which` (0: 0x48, 1: 0x4C); null on other slots.
  [[nodiscard]] std::shared_ptr<TempSensorModel> sensor(unsigned slot, unsigned which) const;
  [[nodiscard]] const std::shared_ptr<platform_sim::SimRpmsgSdb> &rpmsg_sdb() const { return sdb_; }
  [[nodiscard]] const std::shared_ptr<platform_sim::SimSerialLine> &tty() const { return tty_; }
  [[nodiscard]] const Coprocessor &coprocessor() const { return *coprocessor_; }
  // Null unless the machine is heated.
  [[nodiscard]] Thermal *thermal() const { return thermal_.get(); }
  // Null unless its fans turn.
  [[nodiscard]] FanModel *fans() const { return fans_.get(); }

private:
  std::shared_ptr<platform_sim::Devices> devices_;
  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_;
  std::shared_ptr<platform_sim::SimSerialLine> tty_;
  Peripherals peripherals_;
  std::array<std::array<std::shared_ptr<TempSensorModel>, 2>, chain::SLOTS> sensors_{};
  // Stopped before the co-processor whose UARTs they play.
  std::unique_ptr<Coprocessor> coprocessor_;
  std::unique_ptr<chain::Chains> chains_;
  // Reads the chains and the supply: stopped first.
  std::unique_ptr<Thermal> thermal_;
  std::unique_ptr<FanModel> fans_;
};

} // namespace sim
