/*
 * Installs the simulated peripherals of the machine on a Devices object. It adds GPIO chips 4 to
 * 8, one I2C bus per controller, a PSU on the fourth bus, three board slots, fans, LEDs and a
 * watchdog. Each slot has its own bus with a PIC and an EEPROM, and a reset line and a detect line
 * on the chips named in SLOT_WIRING. BoardSlot::fit attaches or detaches the slot's devices and
 * sets its detect input to match, so a slot can be fitted or emptied later as well.
 */
#include "sim/peripherals.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "platform/path.hpp"

namespace sim {
namespace {

constexpr std::uint32_t GPIO_LINES = 16;
constexpr std::uint8_t PSU_ADDRESS = 0x10;
constexpr std::uint8_t EEPROM_ADDRESS = 0x50;
constexpr unsigned PSU_ENABLE_CHIP = 5;
constexpr std::uint32_t PSU_ENABLE_LINE = 2;

struct SlotWiring {
  unsigned reset_chip;
  std::uint32_t reset_line;
  unsigned detect_chip;
  std::uint32_t detect_line;
};

// Slot k uses reset line {reset_chip, reset_line} and detect line {detect_chip, detect_line};
// every chip named must be one of the chips 4 to 8 created below, or chips.at throws.
constexpr std::array<SlotWiring, 3> SLOT_WIRING{{{4, 12, 4, 15}, {7, 4, 5, 5}, {7, 15, 7, 13}}};

} // namespace

std::shared_ptr<platform_sim::SimI2cBus> add_i2c_controller(platform_sim::Devices &devices, std::string_view node,
                                                            unsigned bus) {
  // For node "ab" and bus 3 this creates "/sys/devices/platform/soc/ab.i2c/i2c-3" and then adds
  // "/dev/i2c-3".
  std::filesystem::create_directories(
      platform::path(fmt::format("/sys/devices/platform/soc/{}.i2c/i2c-{}", node, bus)));
  return devices.add_i2c_bus(fmt::format("/dev/i2c-{}", bus));
}

void BoardSlot::fit(bool fitted) const {
  if (fitted) {
    bus->attach(PIC_ADDRESS, pic);
    bus->attach(EEPROM_ADDRESS, eeprom);
  } else {
    bus->detach(PIC_ADDRESS);
    bus->detach(EEPROM_ADDRESS);
  }
  // The detect input reads 1 while a board is fitted and 0 when the slot is empty.
  detect.chip->set_input(detect.offset, fitted ? 1 : 0);
}

Peripherals install_peripherals(platform_sim::Devices &devices, const PeripheralOptions &options) {
  std::map<unsigned, std::shared_ptr<platform_sim::SimGpioChip>> chips;
  for (unsigned chip = 4; chip <= 8; ++chip) {
    chips[chip] = devices.add_gpio_chip(fmt::format("/dev/gpiochip{}", chip), GPIO_LINES);
  }

  std::array<std::shared_ptr<platform_sim::SimI2cBus>, I2C_CONTROLLERS.size()> buses;
  for (std::size_t i = 0; i < I2C_CONTROLLERS.size(); ++i) {
    buses[i] = add_i2c_controller(devices, I2C_CONTROLLERS[i].node, I2C_CONTROLLERS[i].bus);
  }

  auto psu = std::make_shared<PsuModel>(options.psu_type);
  // The PSU sits on the fourth controller's bus, so I2C_CONTROLLERS needs at least four entries;
  // slots 0 to 2 use buses 0 to 2.
  buses[3]->attach(PSU_ADDRESS, psu);

  // Each slot gets its own new PIC and EEPROM models.
  const auto slot = [&](unsigned index) {
    const auto &wiring = SLOT_WIRING[index];
    return BoardSlot{index,
                     buses[index],
                     std::make_shared<PicModel>(),
                     std::make_shared<EepromModel>(),
                     {chips.at(wiring.reset_chip), wiring.reset_line},
                     {chips.at(wiring.detect_chip), wiring.detect_line}};
  };
  Peripherals peripherals{chips,
                          buses[3],
                          psu,
                          PowerRail::wire(chips.at(PSU_ENABLE_CHIP), PSU_ENABLE_LINE),
                          {slot(0), slot(1), slot(2)},
                          FanTree::create(),
                          LedModel::create(),
                          devices.add_watchdog("/dev/watchdog")};
  // Fitting happens last, once every slot and its lines exist.
  for (const auto &board : peripherals.slots) {
    board.fit(options.fitted[board.index]);
  }
  return peripherals;
}

} // namespace sim
