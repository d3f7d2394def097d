/*
 * Checks what install_peripherals adds to a fresh platform_sim device set. It adds I2C controller
 * nodes that resolve to their bus devices, a power supply on one of those buses, and a GPIO line
 * that switches the power rail. It also adds board slots whose detect line and EEPROM follow
 * whether a board is fitted. The fixture builds the devices and their platform view once per test.
 */
#include "sim/peripherals.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "platform/i2c_device.hpp"
#include "platform/path.hpp"
#include "sim/scratch_root.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

class PeripheralsTest : public ::testing::Test {
protected:
  // Declared first, so it is built before the devices and destroyed after them.
  sim::ScratchRoot root_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  platform::Platform platform_ = devices_->platform();
};

TEST_F(PeripheralsTest, EveryControllerNodeLeadsToItsBus) {
  const auto peripherals = sim::install_peripherals(*devices_);
  // Every node named in I2C_CONTROLLERS must resolve to /dev/i2c-N, where N is its own bus number.
  for (const auto &[node, bus] : sim::I2C_CONTROLLERS) {
    EXPECT_EQ(platform::find_i2c_device(node).value(), fmt::format("/dev/i2c-{}", bus));
  }

  // The power supply answers on the bus the lookup gives for its node.
  auto bus = platform_.open_i2c_bus(platform::path(platform::find_i2c_device("40015000").value())).value();
  for (const auto byte : Bytes{0x55, 0xAA, 0x04, 0x02, 0x06, 0x00}) {
    // The supply at 0x10 takes each request byte as a select followed by a two-byte write led by
    // 0x11. It then gives its eight-byte reply one byte per write_read.
    ASSERT_TRUE(bus->select(0x10));
    ASSERT_EQ(bus->write(std::array<std::uint8_t, 2>{0x11, byte}).value(), 2u);
  }
  Bytes reply(8);
  for (auto &byte : reply) {
    ASSERT_TRUE(bus->write_read(0x10, std::array<std::uint8_t, 1>{0x11}, std::span(&byte, 1)));
  }
  EXPECT_EQ(reply, (Bytes{0x55, 0xAA, 0x06, 0x02, 0x76, 0x00, 0x7E, 0x00}));
}

TEST_F(PeripheralsTest, TheEnableLineSwitchesThePowerRail) {
  const auto peripherals = sim::install_peripherals(*devices_);
  std::vector<bool> changes;
  peripherals.power->on_change([&](bool on) { changes.push_back(on); });
  EXPECT_FALSE(peripherals.power->is_on());

  auto chip = platform_.open_gpio_chip(platform::path("/dev/gpiochip5")).value();
  // Requesting the line as output at 1 leaves the rail off; driving it to 0 turns it on, and back
  // to 1 turns it off, so the rail is on while the line is low. on_change fires only for those two
  // changes.
  auto line = chip->request_line({2, platform::LineDirection::Output, 1, "psu_reset"}).value();
  EXPECT_FALSE(peripherals.power->is_on());
  ASSERT_TRUE(line->set_value(0));
  EXPECT_TRUE(peripherals.power->is_on());
  ASSERT_TRUE(line->set_value(1));
  EXPECT_FALSE(peripherals.power->is_on());
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));

  // A second request for the held line is refused as busy, and the first holder's consumer name
  // stays on the line.
  EXPECT_EQ(chip->request_line({2, platform::LineDirection::Output, 1, "psu_reset"}).error().code,
            std::errc::device_or_resource_busy);
  EXPECT_EQ(peripherals.gpio_chips.at(5)->line(2).consumer, "psu_reset");
}

TEST_F(PeripheralsTest, SlotsAnswerOnlyWhenFitted) {
  // Slot 1 is left unfitted.
  const auto peripherals = sim::install_peripherals(*devices_, {.fitted = {true, false, true}});
  const std::array<bool, 3> fitted{true, false, true};
  for (const auto &slot : peripherals.slots) {
    EXPECT_EQ(slot.detect.state().value, fitted[slot.index] ? 1 : 0) << slot.index;
    auto bus = slot.bus->open();
    std::array<std::uint8_t, 1> byte{};
    // A fitted slot's EEPROM answers at 0x50, and reading index 0x07 returns 0x07; an unfitted
    // slot refuses the transfer.
    EXPECT_EQ(bus->write_read(0x50, std::array<std::uint8_t, 1>{0x07}, byte).has_value(), fitted[slot.index]);
    if (fitted[slot.index]) {
      EXPECT_EQ(byte[0], 0x07);
    }
  }
  // Slot 1's detect line is line 5 of gpiochip5, its reset line 4 of gpiochip7.
  EXPECT_EQ(peripherals.slots[1].detect.chip, peripherals.gpio_chips.at(5));
  EXPECT_EQ(peripherals.slots[1].reset.chip, peripherals.gpio_chips.at(7));
  EXPECT_EQ(peripherals.slots[1].reset.offset, 4u);

  // Fitting a board later raises the slot's detect line to 1.
  peripherals.slots[1].fit(true);
  EXPECT_EQ(peripherals.slots[1].detect.state().value, 1);
}

} // namespace
