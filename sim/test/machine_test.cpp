/*
 * Checks that a simulated machine built from per-slot board setups fits each slot as asked, and
 * that a device watch logs what a PIC and the power supply saw, with a time on each line. It also
 * checks that the temperature sensor model encodes its reading, counts reads and can refuse an
 * exchange.
 */
#include "sim/machine.hpp"

#include <array>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "platform/path.hpp"
#include "sim/device_watch.hpp"
#include "sim/scratch_root.hpp"

namespace {

// Who answers a one-byte read at `address` on slot `slot`'s bus.
bool answers(const sim::SimMachine &machine, unsigned slot, std::uint8_t address) {
  // A read that returns a value means some device answered at that address; an error, as on an
  // empty slot, means none did.
  std::array<std::uint8_t, 1> byte{};
  return machine.slot(slot).bus->read(address, byte).has_value();
}

TEST(MachineTest, EachSlotHoldsTheBoardItWasGiven) {
  sim::ScratchRoot root;
  sim::MachineSetup setup;
  // Slot 1 is left unset, so it stands empty; the third number is the chip count checked below.
  setup.slots[0] = sim::BoardSetup{sim::BoardKind::BC, sim::chain::ChipFamily::Bm1362, 126, {}};
  setup.slots[2] = sim::BoardSetup{sim::BoardKind::F, sim::chain::ChipFamily::Bm1366, 110, {}};
  const sim::SimMachine machine(setup);

  // A fitted slot's detect line reads 1 and an empty one reads 0. The BC board answers at 0x20 and
  // 0x50 but not at 0x48, and the machine gives it no sensor 0.
  EXPECT_EQ(machine.slot(0).detect.state().value, 1);
  EXPECT_TRUE(answers(machine, 0, 0x20));
  EXPECT_TRUE(answers(machine, 0, 0x50));
  EXPECT_FALSE(answers(machine, 0, 0x48));
  EXPECT_EQ(machine.chain(0)->chip_count(), 126U);
  EXPECT_EQ(machine.chain(0)->family(), sim::chain::ChipFamily::Bm1362);
  EXPECT_EQ(machine.sensor(0, 0), nullptr);

  EXPECT_EQ(machine.slot(1).detect.state().value, 0);
  EXPECT_FALSE(answers(machine, 1, 0x20));
  EXPECT_FALSE(answers(machine, 1, 0x50));
  EXPECT_EQ(machine.chain(1), nullptr);

  // The F board answers at 0x50, 0x48 and 0x4C but not at 0x20, the reverse of BC at 0x20 and
  // 0x48.
  EXPECT_EQ(machine.slot(2).detect.state().value, 1);
  EXPECT_FALSE(answers(machine, 2, 0x20));
  EXPECT_TRUE(answers(machine, 2, 0x50));
  EXPECT_TRUE(answers(machine, 2, 0x48));
  EXPECT_TRUE(answers(machine, 2, 0x4C));
  EXPECT_EQ(machine.chain(2)->chip_count(), 110U);
}

// A bench watching kestrom-sim from outside reads what the PICs and the supply saw, and when.
TEST(DeviceWatchTest, RecordsHeartbeatsSensorReadsAndTheSupply) {
  sim::ScratchRoot root;
  sim::MachineSetup setup;
  setup.slots[1] = sim::BoardSetup{sim::BoardKind::BC, sim::chain::ChipFamily::Bm1362, 1, {}};
  const sim::SimMachine machine(setup);
  const auto path = root.dir() / "watch";
  // Watching starts before any traffic, so every event below is recorded; value() throws if the
  // watch file can't be opened.
  sim::DeviceWatch::watch(sim::DeviceWatch::open(path).value(), machine);

  // A heartbeat, a sensor's selection (not a read) and the reading's second half, byte by byte.
  auto &pic = *machine.slot(1).pic;
  for (const auto byte : {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A, 0x55, 0xAA, 0x06, 0x3B, 0x49,
                          0x00, 0x00, 0x8A, 0x55, 0xAA, 0x06, 0x3C, 0x49, 0x02, 0x00, 0x8D}) {
    ASSERT_TRUE(pic.write(std::array<std::uint8_t, 1>{static_cast<std::uint8_t>(byte)}));
  }
  auto chip = machine.platform().open_gpio_chip(platform::path("/dev/gpiochip5")).value();
  auto line = chip->request_line({2, platform::LineDirection::Output, 1, "psu_reset"}).value();
  ASSERT_TRUE(line->set_value(0));
  ASSERT_TRUE(line->set_value(1));

  std::vector<std::string> events;
  std::istringstream lines(common::read_file(path).value());
  // Each line is read as a time, then the event text up to the line's end; the loop stops at the
  // first line that lacks either.
  for (std::string time, what; lines >> time && std::getline(lines >> std::ws, what);) {
    // The time must be greater than 1'600'000'000'000, which a count begun at zero during the test
    // would not reach.
    EXPECT_GT(std::stoll(time), 1'600'000'000'000);
    events.push_back(what);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"pic1 heartbeat", "pic1 sensor0x49", "supply on", "supply off"}));
}

TEST(TempSensorModelTest, RegisterZeroHoldsTheTemperatureInSteps) {
  // 25 °C reads back as 0x19 0x00, and -0.5 °C as 0xFF 0x80, which is -128 as a signed 16-bit
  // value, that is -0.5 × 256.
  sim::TempSensorModel sensor(25.0F);
  std::array<std::uint8_t, 2> bytes{};
  const std::array<std::uint8_t, 1> reg0{0x00};
  ASSERT_TRUE(sensor.write_read(reg0, bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x19, 0x00}));
  sensor.set_temperature(-0.5F);
  ASSERT_TRUE(sensor.write_read(reg0, bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0xFF, 0x80}));
  EXPECT_EQ(sensor.reads(), 2U);

  const std::array<std::uint8_t, 1> reg1{0x01};
  // Register 1 reads as zeros.
  ASSERT_TRUE(sensor.write_read(reg1, bytes));
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x00, 0x00}));

  // With NAK on, the exchange fails with EREMOTEIO instead of filling the bytes.
  sensor.set_nak(true);
  const auto refused = sensor.write_read(reg0, bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::error_code(EREMOTEIO, std::system_category()));
}

} // namespace
