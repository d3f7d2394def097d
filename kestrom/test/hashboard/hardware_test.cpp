/*
 * Drives one board's hardware steps on a simulated BC machine: pulsing the chip reset line,
 * reading the EEPROM over I2C, and starting the PIC. Each test builds a Hashboard for a slot, runs
 * one coroutine to its end, and then inspects what the simulated line, bus or PIC recorded,
 * including the failure paths where a step errors out.
 */
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim_board.hpp"

namespace kestrom::hashboard {
namespace {

using namespace board_test;
using serial::SerialType;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture starts a BC machine before each test; the PIC tests extend it.
class HardwareTest : public SimBoardTest {
protected:
  void SetUp() override { start(machine_of(sim::BoardKind::BC)); }

  // Keeps only the levels of a line's history, in order, so a whole pulse train can be compared at
  // once.
  std::vector<std::uint8_t> levels(const std::vector<platform_sim::LineEvent> &history) {
    std::vector<std::uint8_t> all;
    for (const auto &event : history) {
      all.push_back(event.value);
    }
    return all;
  }
};

TEST_F(HardwareTest, ResetPulsesTheLineAndLeavesTheChipsRunning) {
  Hashboard hb = build(0, SerialType::BmSerialBC);
  const auto begin = common::Clock::now();
  ASSERT_TRUE(runner_.run(hb.reset_asics()));
  const auto took = common::Clock::now() - begin;
  const auto history = machine_->slot(0).reset.state().history;
  // The first 0 comes from the line request itself; the pulses follow it.
  EXPECT_THAT(levels(history), ElementsAre(0, 1, 0, 1, 0, 1)) << "the request's 0, then the pulses";
  // Starts at 2 so the gap between the request and the first pulse is not measured.
  for (std::size_t i = 2; i < history.size(); ++i) {
    EXPECT_GE(history[i].at - history[i - 1].at, 1ms);
  }
  // The whole reset is checked to take at least 104 ms of clock time.
  EXPECT_GE(took, 104ms);
}

TEST_F(HardwareTest, AFailedResetStepEndsTheResetAtOnce) {
  Hashboard hb = build(0, SerialType::BmSerialBC);
  const auto &reset = machine_->slot(0).reset;
  // Only setting level 0 fails, so the line's first pulse to 1 succeeds and the next step to 0 is
  // the one that errors.
  reset.chip->on_set(reset.offset, [](std::uint8_t level) {
    return level == 0 ? std::make_error_code(std::errc::io_error) : std::error_code();
  });
  const auto result = runner_.run(hb.reset_asics());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "Ioctl to set line value failed: Input/output error");
  // The line stays at the last level that was set, 1, and the history records no later steps.
  EXPECT_EQ(reset.state().value, 1);
  EXPECT_THAT(levels(reset.state().history), ElementsAre(0, 1));
}

TEST_F(HardwareTest, TheEepromIsReadWholeByteIAtPositionI) {
  Hashboard hb = build(1, SerialType::BmSerialBC);
  sim::EepromModel::Contents contents{};
  // Byte i holds 255 - i, so every position has its own value: byte 7 holds 248.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    contents[i] = static_cast<std::uint8_t>(255 - i);
  }
  machine_->slot(1).bus->attach(0x50, std::make_shared<sim::EepromModel>(contents));
  // Clears the transfers left over from setup so only the EEPROM read is counted.
  machine_->slot(1).bus->take_transfers();
  const auto read = runner_.run(hb.get_eeprom_data());
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::ranges::equal(*read, contents));
  const auto transfers = machine_->slot(1).bus->take_transfers();
  // One write-read per byte: the address i is written and one byte read back.
  ASSERT_EQ(transfers.size(), 256U);
  EXPECT_EQ(transfers[7],
            (platform_sim::I2cTransfer{platform_sim::I2cTransfer::Kind::WriteRead, 0x50, {7}, {248}, {}}));
}

// With no device at 0x50, the first transfer fails with ENXIO and no further bytes are tried.
TEST_F(HardwareTest, AMissingEepromFailsOnTheFirstByteAndFreesItsLock) {
  Hashboard hb = build(1, SerialType::BmSerialBC);
  machine_->slot(1).bus->detach(0x50);
  machine_->slot(1).bus->take_transfers();
  const auto read = runner_.run(hb.get_eeprom_data());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), std::errc::no_such_device_or_address);
  EXPECT_EQ(machine_->slot(1).bus->take_transfers().size(), 1U);
  // try_write succeeds only if the failed read released the EEPROM lock.
  EXPECT_TRUE(hb.eeprom->try_write());
}

class PicStartTest : public HardwareTest {
protected:
  void SetUp() override {
    // The scaled clock is set before the machine starts, so the PIC's waits run a hundred times
    // faster.
    scaled_.emplace(100);
    HardwareTest::SetUp();
  }
};

TEST_F(PicStartTest, ThePicsVersionIsLoggedAndItsStartSequenceRun) {
  Hashboard hb = build(0, SerialType::BmSerialBC);
  sim::LogCapture log("hashboard0");
  machine_->slot(0).pic->set_version(86);
  ASSERT_TRUE(runner_.run(hb.init_pic()));
  EXPECT_TRUE(machine_->slot(0).pic->started());
  EXPECT_THAT(log.texts(spdlog::level::info), ElementsAre("PIC version 86"));
}

TEST_F(PicStartTest, AFailedVersionReadStillStartsThePic) {
  Hashboard hb = build(0, SerialType::BmSerialBC);
  sim::LogCapture log("hashboard0");
  // The version read fails, but the start sequence still runs; without a version nothing is logged
  // at info.
  machine_->slot(0).pic->nak_write(1);
  ASSERT_TRUE(runner_.run(hb.init_pic()));
  EXPECT_TRUE(machine_->slot(0).pic->started());
  EXPECT_THAT(log.texts(spdlog::level::info), IsEmpty());
}

// A BmSerialF board has nothing at the PIC address its handle has; a BC board's PIC may be dead.
TEST_F(PicStartTest, APicThatNeverAnswersFailsTheStart) {
  Hashboard bc = build(1, SerialType::BmSerialBC);
  machine_->slot(1).pic->set_nak(true);
  const auto dead = runner_.run(bc.init_pic());
  ASSERT_FALSE(dead);
  EXPECT_FALSE(machine_->slot(1).pic->started());

  Hashboard f = build(2, SerialType::BmSerialF);
  EXPECT_FALSE(runner_.run(f.init_pic()));
}

} // namespace
} // namespace kestrom::hashboard
