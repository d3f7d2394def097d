#pragma once
// The simulated board's peripherals, installed on a set of simulated devices:
//
// | part                 | where                                                             |
// |----------------------|-------------------------------------------------------------------|
// | I2C controllers      | node → "/dev/i2c-N", with the sysfs folder that find_i2c_device   |
// |                      | resolves: 40013000 → 1, 40014000 → 2, 5c009000 → 3, 40015000 → 4  |
// | power supply         | 0x10 on the bus of 40015000                                       |
// | power rail           | the supply's enable line, gpiochip5 line 2 (0 = on)               |
// | GPIO chips           | "/dev/gpiochip4" to "/dev/gpiochip8", 16 lines each               |
// | board slots 0, 1, 2  | PIC at 0x20 and EEPROM at 0x50 on the slot's bus; reset and       |
// |                      | board-detect lines of the slot table                              |
// | fans                 | the PWM tree of fan_tree.hpp                                      |
// | LEDs                 | the LED model of led_model.hpp                                    |
// | watchdog             | "/dev/watchdog"                                                   |
//
// Sysfs folders and files are made under the platform's root: set it before installing.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "platform_sim/devices.hpp"
#include "sim/eeprom_model.hpp"
#include "sim/fan_tree.hpp"
#include "sim/led_model.hpp"
#include "sim/pic_model.hpp"
#include "sim/power_rail.hpp"
#include "sim/psu_model.hpp"

namespace sim {

struct I2cController {
  std::string_view node;
  unsigned bus;
};

inline constexpr std::array<I2cController, 4> I2C_CONTROLLERS{{
    {"40013000", 1},
    {"40014000", 2},
    {"5c009000", 3},
    {"40015000", 4},
}};

// Adds the bus device "/dev/i2c-<bus>" and its folder under the controller's sysfs node.
std::shared_ptr<platform_sim::SimI2cBus> add_i2c_controller(platform_sim::Devices &devices, std::string_view node,
                                                            unsigned bus);

struct GpioPin {
  std::shared_ptr<platform_sim::SimGpioChip> chip;
  std::uint32_t offset;

  [[nodiscard]] platform_sim::LineState state() const { return chip->line(offset); }
};

struct BoardSlot {
  unsigned index;
  std::shared_ptr<platform_sim::SimI2cBus> bus;
  std::shared_ptr<PicModel> pic;
  std::shared_ptr<EepromModel> eeprom;
  GpioPin reset;
  GpioPin detect;

  // Fits the board (its PIC and EEPROM answer, its detect line reads 1) or takes it out.
  void fit(bool fitted) const;
};

struct PeripheralOptions {
  std::uint16_t psu_type = 0x76;
  std::array<bool, 3> fitted{true, true, true};
};

struct Peripherals {
  std::map<unsigned, std::shared_ptr<platform_sim::SimGpioChip>> gpio_chips; // by chip number
  std::shared_ptr<platform_sim::SimI2cBus> psu_bus;
  std::shared_ptr<PsuModel> psu;
  std::shared_ptr<PowerRail> power;
  std::array<BoardSlot, 3> slots;
  FanTree fans;
  std::shared_ptr<LedModel> leds;
  std::shared_ptr<platform_sim::SimWatchdog> watchdog;
};

Peripherals install_peripherals(platform_sim::Devices &devices, const PeripheralOptions &options = {});

} // namespace sim
