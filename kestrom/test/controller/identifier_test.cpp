/*
 * Tests board-type detection and power-supply identification on a simulated machine with three
 * board slots. Each case builds the machine from the kinds of board present and a hardware
 * configuration saying which slots are selected, then runs detect_board_type on the runner. It
 * checks the serial variant or the error, the bus transfers per slot, the state of the
 * board-detect and power-supply lines, and the logged text. Separate cases cover the offset check
 * of read_board_detect, the release of the power supply handed over by identify_board_psu, and
 * chip type names and ids.
 */
#include "kestrom/controller/identifier/identifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../hashboard/board_support.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/identifier/chip_type.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::identifier {
namespace {

using hashboard::HASHBOARD_SLOTS;
using hashboard::HashboardSlot;
using hashboard::board_test::make_store;
using hashboard::board_test::Runner;
using hashboard::serial::SerialType;
using sim::BoardKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty slot in a kinds array.
constexpr std::optional<BoardKind> NONE = std::nullopt;

// A slot given a kind gets a board of Bm1362 chips, and an empty slot keeps its default setup.
sim::MachineSetup setup_of(std::array<std::optional<BoardKind>, 3> kinds) {
  sim::MachineSetup setup;
  setup.wired = false;
  for (unsigned k = 0; k < 3; ++k) {
    if (kinds[k]) {
      setup.slots[k] = sim::BoardSetup{*kinds[k], sim::chain::ChipFamily::Bm1362, 2, {}};
    }
  }
  return setup;
}

class IdentifierTest : public ::testing::Test {
protected:
  const common::ScaledClock scaled_{100};

  // Each call replaces the simulated machine, so the bus counts and line states read afterwards
  // belong to this detection alone.
  std::expected<SerialType, IdentifyError> detect(std::array<std::optional<BoardKind>, 3> kinds,
                                                  std::vector<bool> selected = {true, true, true}) {
    machine_.emplace(setup_of(kinds));
    miner_utils::config::HwConfig hw;
    hw.hashboard_select = std::move(selected);
    auto store = make_store(hw);
    return runner_.run(detect_board_type(ControllerParts{nullptr, store}, machine_->platform(), runner_.blocking()));
  }

  // Counts the transfers taken from the bus of the given slot.
  std::size_t transfers(unsigned slot) { return machine_->slot(slot).bus->take_transfers().size(); }

  sim::ScratchRoot root_;
  Runner runner_;
  std::optional<sim::SimMachine> machine_;
};

TEST_F(IdentifierTest, PresentBoardsOfOneKindNameTheRunsVariant) {
  struct Case {
    std::array<std::optional<BoardKind>, 3> kinds;
    std::vector<bool> selected;
    SerialType found;
  };
  for (const auto &c : {Case{{BoardKind::BC, NONE, BoardKind::BC}, {true, true, true}, SerialType::BmSerialBC},
                        Case{{BoardKind::F, BoardKind::F, BoardKind::F}, {true, true, true}, SerialType::BmSerialF},
                        Case{{BoardKind::F, BoardKind::BC, NONE}, {true, false, true}, SerialType::BmSerialF},
                        Case{{BoardKind::BC, BoardKind::F, BoardKind::F}, {false, true}, SerialType::BmSerialF}}) {
    // Each case starts from a fresh machine.
    machine_.reset();
    const auto found = detect(c.kinds, c.selected);
    ASSERT_TRUE(found) << debug(found.error());
    EXPECT_EQ(*found, c.found);
  }
}

TEST_F(IdentifierTest, AnEmptySelectedSlotIsProbedAndCountsAsEmpty) {
  sim::LogCapture log("kestrom::controller::identifier");
  // Slot 1 is selected but empty, so it is probed, and its emptiness does not affect the variant.
  ASSERT_EQ(detect({BoardKind::BC, NONE, BoardKind::BC}), SerialType::BmSerialBC);
  EXPECT_GE(transfers(1), 1U) << "the PIC of slot 1 was asked";
  const auto detect_line = machine_->slot(1).detect.state();
  EXPECT_EQ(detect_line.consumer, "hb1_board_detect");
  EXPECT_FALSE(detect_line.requested) << "given back after the read";
  EXPECT_THAT(log.texts(spdlog::level::info), ElementsAre("Detecting board type"));
}

TEST_F(IdentifierTest, BoardsOfBothKindsAreRefused) {
  sim::LogCapture log("kestrom::controller::identifier");
  const auto found = detect({BoardKind::BC, BoardKind::F, NONE});
  ASSERT_FALSE(found);
  // Mixed kinds give the no-hashboard error text, while the error log names both variants.
  EXPECT_EQ(fmt::format("{}", found.error()), "there is no hashboard connected");
  EXPECT_THAT(log.texts(spdlog::level::err), ElementsAre("Mismatching board types: [BmSerialBC, BmSerialF]"));
}

TEST_F(IdentifierTest, NoBoardOrNoSelectionIsNoHashboardsConnected) {
  // With nothing selected, detection fails without touching any bus.
  const auto none_selected = detect({BoardKind::BC, BoardKind::BC, BoardKind::BC}, {false, false, false});
  ASSERT_FALSE(none_selected);
  EXPECT_EQ(debug(none_selected.error()), "Miner(NoHashboardsConnected)");
  for (unsigned k = 0; k < 3; ++k) {
    EXPECT_EQ(transfers(k), 0U) << "no bus is touched";
  }
  machine_.reset();
  const auto empty = detect({NONE, NONE, NONE});
  ASSERT_FALSE(empty);
  EXPECT_EQ(debug(empty.error()), "Miner(NoHashboardsConnected)");
}

TEST_F(IdentifierTest, ASelectedSlotWhoseBusIsMissingFailsTheWholeDetection) {
  machine_.emplace(setup_of({BoardKind::BC, BoardKind::BC, BoardKind::BC}));
  // Deleting this bus node under the scratch root makes the I2C lookup find no match.
  std::filesystem::remove_all(platform::path("/sys/devices/platform/soc/40014000.i2c"));
  auto store = make_store();
  const auto found =
      runner_.run(detect_board_type(ControllerParts{nullptr, store}, machine_->platform(), runner_.blocking()));
  ASSERT_FALSE(found);
  EXPECT_EQ(debug(found.error()), "I2cLookup(I2cLookupError { node: \"40014000\", matches: 0 })");
  EXPECT_EQ(transfers(2), 0U) << "later slots are not probed";
}

// A board-detect line beyond the chip's lines is refused before any line is asked for.
TEST_F(IdentifierTest, ABoardDetectOffsetBeyondTheChipIsAnError) {
  machine_.emplace(setup_of({BoardKind::BC, NONE, NONE}));
  HashboardSlot slot = HASHBOARD_SLOTS[0];
  // The board-detect line at index 1 is given offset 200, beyond the chip's lines.
  slot.lines[1].offset = 200;
  const auto read = read_board_detect(machine_->platform(), slot);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, platform::Error::Kind::GpioOffsetOutOfRange);
  EXPECT_EQ(fmt::format("{}", read.error()), "Offset 200 is out of range");
}

TEST_F(IdentifierTest, ThePowerSupplyIsOpenedAndReleasedBeforeTheProbe) {
  machine_.emplace(setup_of({BoardKind::BC, NONE, NONE}));
  auto store = make_store();
  // Identification requests the psu_reset line and keeps it held in the parts it returns.
  auto parts = runner_.run(identify_board_psu(store, machine_->platform(), runner_.blocking()));
  ASSERT_TRUE(parts) << debug(parts.error());
  EXPECT_EQ(parts->data, store);
  const auto enable = machine_->peripherals().gpio_chips.at(5)->line(2);
  EXPECT_TRUE(enable.requested);
  EXPECT_EQ(enable.consumer, "psu_reset");

  EXPECT_EQ(runner_.run(detect_board_type(std::move(*parts), machine_->platform(), runner_.blocking())),
            SerialType::BmSerialBC);
  EXPECT_FALSE(machine_->peripherals().gpio_chips.at(5)->line(2).requested);
}

TEST_F(IdentifierTest, ASilentPowerSupplyIsNotDetected) {
  machine_.emplace(setup_of({BoardKind::BC, NONE, NONE}));
  // A silent power supply makes identification fail with an error.
  machine_->peripherals().psu->set_fault(sim::PsuModel::Fault::Silent);
  const auto parts = runner_.run(identify_board_psu(make_store(), machine_->platform(), runner_.blocking()));
  ASSERT_FALSE(parts);
  EXPECT_EQ(fmt::format("{}", parts.error()), "power supply not detected");
}

TEST(ChipTypeTest, NamesAndChipIds) {
  EXPECT_EQ(debug(ChipType::Bm1362), "Bm1362");
  EXPECT_EQ(fmt::format("{}", ChipType::Bm1366), "Bm1366");
  EXPECT_EQ(chip_type_of(0x1362), ChipType::Bm1362);
  EXPECT_EQ(chip_type_of(0x1397), ChipType::Bm1397);
  // An id no chip type uses, including zero, gives nullopt.
  EXPECT_EQ(chip_type_of(0x1234), std::nullopt);
  EXPECT_EQ(chip_type_of(0), std::nullopt);
}

} // namespace
} // namespace kestrom::controller::identifier
