/*
 * Exercises BitmainPsu against simulated peripherals: a GPIO chip, the power rail, and a modelled
 * unit on the I2C bus whose transfers are recorded. Each test builds the unit through the
 * fixture's create, which opens the bus node and passes in the fixture's runner and blocking
 * executor. The tests then set types or faults in the model and check errors, bus bytes, log lines
 * and line levels. Waits run on a scaled clock unless a test resets it.
 */
#include "psu/bitmain/bitmain_psu.hpp"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/i2c_device.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"
#include "test_support/runner.hpp"

namespace {

using psu::bitmain::BitmainPsu;
using psu::bitmain::PsuError;
using Fault = sim::PsuModel::Fault;
using Bytes = std::vector<std::uint8_t>;
using platform_sim::I2cTransfer;

class BitmainPsuTest : public ::testing::Test {
protected:
  // Held in an optional so that a test can reset it and measure the protocol's waits at real
  // length.
  std::optional<common::ScaledClock> scaled_{std::in_place, 100};

  // The defaults are chip 5 and the enable line; tests pass another chip to provoke GPIO failures.
  std::expected<BitmainPsu, PsuError> create(std::filesystem::path chip = platform::path("/dev/gpiochip5"),
                                             std::uint32_t line = psu::bitmain::ENABLE_LINE) {
    auto bus = platform_.open_i2c_bus(platform::path(platform::find_i2c_device(psu::bitmain::I2C_NODE).value()));
    return runner_.run(
        BitmainPsu::create(std::move(*bus), platform_, chip, line, psu::bitmain::SLAVE_ADDRESS, runner_.blocking()));
  }

  // The bytes of the write transfers, register byte dropped.
  static Bytes written(const std::vector<I2cTransfer> &transfers) {
    Bytes bytes;
    for (const auto &t : transfers) {
      if (t.kind == I2cTransfer::Kind::Write) {
        // Each frame byte must travel alone, behind register 0x11.
        EXPECT_EQ(t.written.size(), 2u);
        EXPECT_EQ(t.written[0], 0x11);
        bytes.push_back(t.written.back());
      }
    }
    return bytes;
  }

  sim::ScratchRoot root_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  sim::Peripherals board_ = sim::install_peripherals(*devices_);
  platform::Platform platform_ = devices_->platform();
  test_support::Runner runner_;
};

TEST_F(BitmainPsuTest, CreationProbesTheTypeWithTheLineOff) {
  sim::LogCapture log("psu::bitmain");
  auto psu = create();
  ASSERT_TRUE(psu) << debug(psu.error());
  EXPECT_EQ(psu->psu_type(), 0x76);
  EXPECT_EQ(psu->vmin(), 11877.0f);
  EXPECT_EQ(psu->vmax(), 15182.0f);
  EXPECT_EQ(log.texts(spdlog::level::debug), std::vector<std::string>{"got psu type 0x76 in 1 tries"});

  // After creation the line is still 1, the off level, so probing happens with the unit switched
  // off.
  const auto line = board_.gpio_chips.at(5)->line(2);
  EXPECT_EQ(line.consumer, "psu_reset");
  EXPECT_EQ(line.direction, platform::LineDirection::Output);
  EXPECT_EQ(line.value, 1);
  EXPECT_FALSE(board_.power->is_on());

  // Six frame bytes one per write, then eight one-byte reads of register 0x11.
  const auto transfers = board_.psu_bus->take_transfers();
  // Six writes plus eight write-reads make 14; the select calls add no transfers.
  ASSERT_EQ(transfers.size(), 14u);
  EXPECT_EQ(written(transfers), (Bytes{0x55, 0xAA, 0x04, 0x02, 0x06, 0x00}));
  for (std::size_t i = 6; i < transfers.size(); ++i) {
    EXPECT_EQ(transfers[i], (I2cTransfer{I2cTransfer::Kind::WriteRead, 0x10, Bytes{0x11}, transfers[i].read, {}}));
  }
}

TEST_F(BitmainPsuTest, TypeSetsTheRangeAndOnlyType76ReadsTheVoltageBack) {
  struct Case {
    std::uint16_t type;
    float vmin, vmax;
  };
  // Type bits 4 to 7 choose the range: 0x45 and 0x51 pick their own, 0x71 falls to the default
  // like 0x76, yet only 0x76 reads back.
  for (const auto &[type, vmin, vmax] :
       {Case{0x76, 11877, 15182}, Case{0x45, 14300, 21360}, Case{0x51, 20000, 24000}, Case{0x71, 11877, 15182}}) {
    board_.psu->set_type(type);
    auto psu = create();
    ASSERT_TRUE(psu) << type;
    EXPECT_EQ(psu->psu_type(), type);
    EXPECT_EQ(psu->vmin(), vmin) << type;
    EXPECT_EQ(psu->vmax(), vmax) << type;
    board_.psu_bus->take_transfers();
    const auto voltage = runner_.run(psu->get_voltage());
    if (type == 0x76) {
      EXPECT_TRUE(voltage);
    } else {
      ASSERT_FALSE(voltage);
      EXPECT_EQ(voltage.error().kind, PsuError::Kind::GetVoltageFailed);
      // The refused read-back sends nothing on the bus.
      EXPECT_TRUE(board_.psu_bus->take_transfers().empty());
    }
  }
}

TEST_F(BitmainPsuTest, ASilentUnitIsProbedExactlyTenTimes) {
  sim::LogCapture log("psu::bitmain");
  board_.psu->set_fault(Fault::Silent);
  const auto psu = create();
  ASSERT_FALSE(psu);
  EXPECT_EQ(psu.error().kind, PsuError::Kind::NotDetected);
  EXPECT_EQ(board_.psu->count(0x02), 10u);
  // Ten type requests of six bytes each account for the 60 written bytes.
  EXPECT_EQ(written(board_.psu_bus->take_transfers()).size(), 60u);
  EXPECT_EQ(log.texts(spdlog::level::debug), std::vector<std::string>{"failed to get psu type"});
  // The line was given back.
  EXPECT_FALSE(board_.gpio_chips.at(5)->line(2).requested);
}

TEST_F(BitmainPsuTest, AnswerOnTheSecondProbe) {
  sim::LogCapture log("psu::bitmain");
  // The first type probe gets a crashed reply, and the retry loop succeeds on the second.
  board_.psu->fail_next(1, Fault::Crashed);
  ASSERT_TRUE(create());
  EXPECT_EQ(board_.psu->count(0x02), 2u);
  EXPECT_EQ(log.texts(spdlog::level::debug), std::vector<std::string>{"got psu type 0x76 in 2 tries"});
}

TEST_F(BitmainPsuTest, SetVoltageSendsTheCodeAndReadsItBack) {
  auto psu = create();
  ASSERT_TRUE(psu);
  struct Case {
    std::uint32_t millivolts;
    std::uint16_t code;
    float read_back;
  };
  for (const auto &[millivolts, code, read_back] :
       {Case{12800, 182, 12804}, Case{16000, 0, 15182}, Case{11000, 253, 11877}}) {
    ASSERT_TRUE(runner_.run(psu->set_voltage(millivolts))) << millivolts;
    EXPECT_EQ(board_.psu->voltage_code(), code);
    EXPECT_EQ(runner_.run(psu->get_voltage()).value(), read_back);
  }
  // Request 1 is the first set-voltage frame: code 182 is B6 00, and the checksum 0x06 + 0x83 +
  // 0xB6 = 0x13F is sent as 3F 01.
  EXPECT_EQ(board_.psu->requests().at(1), (Bytes{0x55, 0xAA, 0x06, 0x83, 0xB6, 0x00, 0x3F, 0x01}));
  EXPECT_EQ(runner_.run(psu->get_psu_fw()).value(), 0x0071);
}

TEST_F(BitmainPsuTest, ReplyFaults) {
  auto psu = create();
  ASSERT_TRUE(psu);
  struct Case {
    Fault fault;
    PsuError::Kind kind;
  };
  // A silent unit ends in ChecksumMismatch, not an I2C error; of these cases only Nak fails at the
  // bus level.
  for (const auto &[fault, kind] :
       {Case{Fault::WrongEcho, PsuError::Kind::SetVoltageFailed}, Case{Fault::Crashed, PsuError::Kind::SegFault},
        Case{Fault::BadChecksum, PsuError::Kind::ChecksumMismatch},
        Case{Fault::Silent, PsuError::Kind::ChecksumMismatch}, Case{Fault::Nak, PsuError::Kind::I2cError}}) {
    board_.psu->set_fault(fault);
    const auto set = runner_.run(psu->set_voltage(12800));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, kind) << debug(set.error());
  }
  board_.psu->set_fault(Fault::None);
  // A hand-made reply: checksum 0x06 + 0x01 + 0x34 + 0x12 = 0x4D, and the value is the upper half,
  // 0x1234; check_reply ignores the zero header bytes.
  board_.psu->queue_reply({0x00, 0x00, 0x06, 0x01, 0x34, 0x12, 0x4D, 0x00});
  EXPECT_EQ(runner_.run(psu->get_psu_fw()).value(), 0x1234);
}

// A stale reply (here the firmware version's, answered again to the type request) carries a good
// checksum: taken as the type it would pick the wrong range and so the wrong voltage codes.
TEST_F(BitmainPsuTest, AReplyToAnotherCommandIsRefusedLikeABadChecksum) {
  auto psu = create();
  ASSERT_TRUE(psu);
  board_.psu->set_type(0x45);
  ASSERT_EQ(runner_.run(psu->get_psu_type()).value(), 0x45);
  ASSERT_EQ(runner_.run(psu->get_psu_fw()).value(), 0x0071);
  // The stale reply carries command byte 0x01 against the type request's 0x02, so check_reply
  // refuses it despite its valid checksum.
  board_.psu->fail_next(1, Fault::Stale);
  const auto type = runner_.run(psu->get_psu_type());
  ASSERT_FALSE(type);
  EXPECT_EQ(type.error().kind, PsuError::Kind::ChecksumMismatch);
  EXPECT_EQ(psu->vmin(), 14300.0f) << "the range stays";
}

TEST_F(BitmainPsuTest, AFailedProbeLeavesTheRange) {
  auto psu = create();
  ASSERT_TRUE(psu);
  board_.psu->set_type(0x45);
  board_.psu->fail_next(1, Fault::BadChecksum);
  EXPECT_FALSE(runner_.run(psu->get_psu_type()));
  // The failed probe kept the default range from creation; only the next good probe switches it.
  EXPECT_EQ(psu->vmin(), 11877.0f);
  EXPECT_EQ(runner_.run(psu->get_psu_type()).value(), 0x45);
  EXPECT_EQ(psu->vmin(), 14300.0f);
  // The type of the creation stays the one that decides the read-back.
  EXPECT_EQ(psu->psu_type(), 0x76);
}

// A byte the bus does not take is an error, not a byte sent; the frame stops there.
TEST_F(BitmainPsuTest, AShortWriteIsAnI2cError) {
  auto psu = create();
  ASSERT_TRUE(psu);
  board_.psu_bus->take_transfers();
  board_.psu->set_fault(Fault::ShortWrite);
  const auto set = runner_.run(psu->set_voltage(12800));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, PsuError::Kind::I2cError);
  EXPECT_EQ(set.error().i2c, psu::bitmain::short_transfer());
  // Only the first frame byte was tried; the frame stops there and nothing is read.
  EXPECT_EQ(board_.psu_bus->take_transfers().size(), 1u);
}

TEST_F(BitmainPsuTest, GpioFailuresComeBeforeAnyBusTraffic) {
  devices_->add_gpio_chip("/dev/gpiochip9", 2);
  struct Case {
    std::filesystem::path chip;
    platform::Error::Kind kind;
  };
  auto held = board_.gpio_chips.at(5)->open()->request_line({2, platform::LineDirection::Output, 0, "other"});
  for (const auto &[chip, kind] : {Case{platform::path("/dev/gpiochip9"), platform::Error::Kind::GpioOffsetOutOfRange},
                                   Case{platform::path("/dev/gpiochip10"), platform::Error::Kind::GpioOpen},
                                   Case{platform::path("/dev/gpiochip5"), platform::Error::Kind::GpioRequestLine}}) {
    const auto psu = create(chip);
    ASSERT_FALSE(psu);
    ASSERT_EQ(psu.error().kind, PsuError::Kind::GpioError);
    EXPECT_EQ(psu.error().gpio->kind, kind) << debug(psu.error());
  }
  // All three cases fail while claiming the line, before create touches the bus.
  EXPECT_TRUE(board_.psu_bus->take_transfers().empty());
}

TEST_F(BitmainPsuTest, EnableAndDisableDriveTheLine) {
  auto psu = create();
  ASSERT_TRUE(psu);
  ASSERT_TRUE(runner_.run(psu->enable()));
  EXPECT_TRUE(board_.power->is_on());
  ASSERT_TRUE(runner_.run(psu->disable()));
  EXPECT_FALSE(board_.power->is_on());
  std::vector<std::uint8_t> levels;
  for (const auto &event : board_.gpio_chips.at(5)->line(2).history) {
    levels.push_back(event.value);
  }
  // 1 from the request's default, 0 from enable, 1 from disable.
  EXPECT_EQ(levels, (std::vector<std::uint8_t>{1, 0, 1}));
}

// The protocol's waits at their real length: eight bytes with 1 ms after each, 500 ms before the
// reply and 10 ms after it.
TEST_F(BitmainPsuTest, SetVoltageTakesItsWaitsAtRealScale) {
  auto psu = create();
  ASSERT_TRUE(psu);
  scaled_.reset();
  const auto start = common::Clock::now();
  ASSERT_TRUE(runner_.run(psu->set_voltage(12800)));
  // 8 bytes × 1 ms + 500 ms + 10 ms gives a minimum of 518 ms.
  EXPECT_GE(common::Clock::now() - start, std::chrono::milliseconds(518));
}

} // namespace
