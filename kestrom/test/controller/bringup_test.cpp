// The run start of the controller on the simulated machine, from power-off to chains ready to
// hash, and the run's shutdown: what the chains heard, what the co-processor was told, what the
// LEDs and the power supply show.

#include <algorithm>
#include <string>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/baud_rate.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/chip_detect.hpp"
#include "kestrom/controller/connect.hpp"
#include "kestrom/controller/create_hashboards.hpp"
#include "kestrom/controller/init_hashboards.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/register_passes.hpp"
#include "kestrom/controller/rx_queue.hpp"
#include "kestrom/controller/shutdown.hpp"
#include "kestrom/types/uart_data.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using hashboard::serial::SerialType;
using identifier::ChipType;
using miner_utils::api::MinerError;
using sim::chain::ChipFamily;
using types::ChipCmd;
using types::UartData;
using Frame = std::vector<std::uint8_t>;
using Frames = std::vector<Frame>;
using Texts = std::vector<std::string>;

// Builds a chip frame and keeps only its bytes; the chip index is narrowed to 8 bits.
Frame frame(ChipCmd cmd, std::uint32_t chip, std::uint8_t reg, std::vector<std::uint8_t> data = {}) {
  return UartData::create(cmd, static_cast<std::uint8_t>(chip), reg, std::move(data)).frame;
}

Frame from_table(ChipCmd cmd, std::uint32_t chip, const RegisterWrite &write) {
  // The table's data is copied into a vector for UartData::create.
  return frame(cmd, chip, write.reg, std::vector<std::uint8_t>(write.data.begin(), write.data.end()));
}

// Every frame a chain of `chips` must hear from detection to the end of the second pass.
Frames expected_frames(ChainFamily family, std::uint32_t chips) {
  // The frames start with the chip-id query, a broadcast write and a read, followed by the
  // removals and the addressing below.
  Frames frames{UartData::chip_id_query({}).frame, frame(ChipCmd::GWRITE, 0, 0xA4, {0x90, 0x00, 0xFF, 0xFF}),
                frame(ChipCmd::GREAD, 0, 0x00)};
  for (int k = 0; k < 3; ++k) {
    // The removal frame is sent three times.
    frames.push_back(frame(ChipCmd::GREMOVE, 0, 0x00));
  }
  for (std::uint32_t chip = 0; chip < chips; ++chip) {
    // One address frame for each chip, from 0 to chips-1.
    frames.push_back(frame(ChipCmd::GWCHIPADDR, chip, 0x00));
  }
  for (const auto &write : init1_writes(family)) {
    // Every init1 entry is broadcast to chip 0's address.
    frames.push_back(from_table(ChipCmd::GWRITE, 0, write));
  }
  // These two writes are the ones change_baud_rate puts on the chain; they sit between init1 and
  // init2, as in ready_chains, and match the frames baud_rate_test expects.
  frames.push_back(frame(ChipCmd::GWRITE, 0, 0x18, {0xB0, 0x00, 0xC1, 0x00}));
  frames.push_back(frame(ChipCmd::GWRITE, 0, 0x28, {0x11, 0x30, 0x00, 0x00}));
  // The per-chip writes go chip by chip, each chip getting the whole init2 table before the next,
  // and the init2 broadcasts follow.
  for (std::uint32_t chip = 0; chip < chips; ++chip) {
    for (const auto &write : init2_chip_writes(family)) {
      frames.push_back(from_table(ChipCmd::CWRITE, chip, write));
    }
  }
  for (const auto &write : init2_broadcasts(family)) {
    frames.push_back(from_table(ChipCmd::GWRITE, 0, write));
  }
  return frames;
}

// What the co-processor is told for the boards in `slots`, from "start" to "stop".
Texts expected_commands(const std::vector<std::uint32_t> &slots) {
  Texts commands{"start"};
  // The slot is zero-padded to two digits and the bit width is always 8; for example slot 2 at
  // 115200 gives "baudrate02value115200".
  auto settings = [&](std::uint32_t slot, std::uint32_t baud, std::uint32_t size) {
    commands.push_back(fmt::format("baudrate{:02}value{}", slot, baud));
    commands.push_back(fmt::format("bitwidth{:02}value8", slot));
    commands.push_back(fmt::format("returnsize{:02}value{}", slot, size));
  };
  // Each round covers every slot before the next round starts; slots {0, 2} give 1 + 3 rounds × 2
  // slots × 3 settings + 1 = 20 texts.
  for (const auto slot : slots) {
    settings(slot, 115200, 9);
  }
  for (const auto slot : slots) {
    settings(slot, 115200, 11);
  }
  for (const auto slot : slots) {
    settings(slot, 3125000, 11);
  }
  commands.push_back("stop");
  return commands;
}

// Equal frame lists, or where they part.
::testing::AssertionResult same_frames(const Frames &heard, const Frames &expected) {
  // The four-iterator mismatch stops at the shorter list's end, so a list that is too short or too
  // long is also caught.
  const auto [at, want] = std::mismatch(heard.begin(), heard.end(), expected.begin(), expected.end());
  if (at == heard.end() && want == expected.end()) {
    return ::testing::AssertionSuccess();
  }
  const auto index = at - heard.begin();
  return ::testing::AssertionFailure() << heard.size() << " frames heard, " << expected.size()
                                       << " expected; first difference at " << index << ": heard "
                                       << (at == heard.end() ? "nothing" : fmt::format("{:02X}", fmt::join(*at, " ")))
                                       << ", expected "
                                       << (want == expected.end() ? "nothing"
                                                                  : fmt::format("{:02X}", fmt::join(*want, " ")));
}

// Whether `wanted` appear in `texts` in this order, others between them allowed.
bool in_order(const Texts &texts, const Texts &wanted) {
  auto at = texts.begin();
  for (const auto &text : wanted) {
    // The search resumes after the last match, so a text wanted twice needs two separate
    // occurrences.
    at = std::find(at, texts.end(), text);
    if (at == texts.end()) {
      return false;
    }
    ++at;
  }
  return true;
}

sim::MachineSetup boards(std::vector<std::uint32_t> slots, ChipFamily family, unsigned chips) {
  sim::MachineSetup setup;
  for (const auto slot : slots) {
    // Each listed slot gets a BC board of the given family and chip count, with its last field
    // left at its default.
    setup.slots[slot] = sim::BoardSetup{sim::BoardKind::BC, family, chips, {}};
  }
  return setup;
}

class BringUpTest : public ::testing::Test {
protected:
  void start(const sim::MachineSetup &setup) {
    // The machine comes first; its LED model is shared with the store, so trigger() sees what the
    // controller sets.
    machine_ = std::make_unique<sim::SimMachine>(setup);
    leds_ = machine_->peripherals().leds;
    auto store = make_store({}, leds_);
    // value() throws if the board and PSU could not be identified.
    auto parts = runner_.run(identifier::identify_board_psu(store, machine_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), machine_->platform());
  }

  // Power, then the boards: the run start up to chip detection.
  std::vector<BoardEntry> power_and_create() {
    // Power comes up in this order: PSU info, the voltage, enable, then stats; board creation
    // follows.
    runner_.run(read_psu_info(ctrl_));
    EXPECT_TRUE(runner_.run(set_psu_voltage(ctrl_, std::nullopt, 0)));
    runner_.run(psu_enable(ctrl_, 3000));
    runner_.run(update_psu_stats(ctrl_));
    auto created = runner_.run(create_hashboards(ctrl_, SerialType::BmSerialBC)).value();
    // Dropping the scaled clock here leaves chip detection and later steps on unscaled time.
    scaled_.reset();
    return created;
  }

  void ready_chains(ChainFamily family) {
    // Boards are readied one at a time in connected order; a failed synchronisation returns from
    // this helper only.
    for (const auto hb : runner_.run(connected_hashboards(ctrl_))) {
      ASSERT_TRUE(runner_.run(sync_hashboard(ctrl_, hb)));
      runner_.run(init1(ctrl_, hb, family));
      runner_.run(change_baud_rate(ctrl_, hb));
      runner_.run(init2(ctrl_, hb, family));
    }
  }

  // A synchronisation only says the co-processor took the frames: give the line time to carry
  // the last ones before the shutdown holds the chains in reset.
  void await_heard(const std::vector<unsigned> &slots, std::size_t frames) const {
    // One shared deadline covers all slots; the wait never fails by itself, and the frame
    // comparison after shutdown reports any shortfall.
    const auto limit = common::Clock::now() + ::test_support::WAIT_LIMIT;
    for (const auto slot : slots) {
      while (machine_->chain(slot)->frames_heard() < frames && common::Clock::now() < limit) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  [[nodiscard]] std::string trigger(const char *led) const { return leds_->state(led).trigger; }
  [[nodiscard]] std::vector<std::uint32_t> active() const {
    std::vector<std::uint32_t> flags;
    // Gives the active flag of each slot, in slot order.
    for (const auto &slot : **ctrl_->hb_slots->try_read()) {
      flags.push_back(slot.active);
    }
    return flags;
  }

  sim::ScratchRoot root_;
  // The power-up and the PIC start go fast; from chip detection on the chains get the board's own
  // time to answer (see power_and_create), which a loaded machine needs.
  std::optional<common::ScaledClock> scaled_{std::in_place, 10};
  Runner runner_;
  // Stays null until start() builds it.
  std::unique_ptr<sim::SimMachine> machine_;
  std::shared_ptr<sim::LedModel> leds_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(BringUpTest, ThreeBm1362BoardsFromPowerOffToHashingReadinessAndBack) {
  start(boards({0, 1, 2}, ChipFamily::Bm1362, 126));
  auto created = power_and_create();
  ASSERT_EQ(created.size(), 3u);
  const auto detected = runner_.run(detect_chip_type(ctrl_, created));
  ASSERT_TRUE(detected);
  EXPECT_EQ(debug(*detected), "(Bitmain19, Bm1362)");

  const auto solutions = runner_.run(init_hashboards(ctrl_, std::move(created), ChainFamily::Bm1362));
  ASSERT_TRUE(solutions);
  EXPECT_EQ(trigger("green_led_fp"), "default-on");
  EXPECT_EQ(trigger("red_led_fp"), "none");
  EXPECT_EQ(active(), (std::vector<std::uint32_t>{1, 1, 1}));
  // The first field is slot 2's active flag.
  EXPECT_EQ((**ctrl_->hb_slots->try_read())[2], (HbSlot{1, 0, 125}));
  // Board 1's per-chip clock list has one entry for each of its 126 chips.
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).core_clk[1].size(), 126u);

  ready_chains(ChainFamily::Bm1362);
  // Drains pending messages before waiting for the chains to hear their frames.
  EXPECT_TRUE(runner_.run(drain_messages(ctrl_)));
  const auto expected = expected_frames(ChainFamily::Bm1362, 126);
  // Waits until every chain has heard the full sequence, so the shutdown does not cut the last
  // frames off.
  await_heard({0, 1, 2}, expected.size());
  for (unsigned slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(machine_->chain(slot)->baud(), 3125000u) << "slot " << slot;
  }
  runner_.run(shutdown_miner(ctrl_));

  for (unsigned slot = 0; slot < 3; ++slot) {
    // The frames are compared only after shutdown; each chain must have heard exactly the expected
    // list.
    EXPECT_TRUE(same_frames(machine_->chain(slot)->frames(), expected)) << "slot " << slot;
    // The board task's shutdown holds the chain in reset again.
    EXPECT_EQ(machine_->slot(slot).reset.state().value, 0) << "slot " << slot;
  }
  // The co-processor heard exactly three setting rounds for each of the three slots.
  EXPECT_EQ(machine_->tty()->writes(), expected_commands({0, 1, 2}));

  // 15182 mV is both recorded and measured at the PSU, within 20 mV.
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).voltages.current, 15182u);
  EXPECT_NEAR(machine_->peripherals().psu->output_millivolts(), 15182.0, 20.0);
  EXPECT_EQ((**ctrl_->data->psu_info.try_read())->psu_type, 0x76);
  EXPECT_FALSE(machine_->peripherals().power->is_on());
  EXPECT_EQ(trigger("green_led_fp"), "none");
  EXPECT_EQ(log_.texts(spdlog::level::info).back(), "Thread exited ok");
  // The three "Thread exited ok" lines are needed as separate occurrences, one for each board
  // task.
  EXPECT_TRUE(
      in_order(log_.texts(spdlog::level::info),
               {"Set voltage to 15182mV count 0", "Detecting chip type", "hashboard0 connected with 126 chip(s)",
                "hashboard1 connected with 126 chip(s)", "hashboard2 connected with 126 chip(s)", "hb[0] -> init1",
                "hb[0] -> init1 completed", "Setting m4 settings to 3125000, 8, 11", "hb[0] -> init2",
                "hb[0] -> init2 completed", "hb[1] -> init1", "hb[1] -> init2 completed", "hb[2] -> init1",
                "hb[2] -> init2 completed", "Thread exited ok", "Thread exited ok", "Thread exited ok"}));
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
  EXPECT_TRUE(log_.texts(spdlog::level::warn).empty());
}

TEST_F(BringUpTest, TwoBm1366BoardsShowBothLeds) {
  start(boards({0, 2}, ChipFamily::Bm1366, 110));
  auto created = power_and_create();
  ASSERT_EQ(created.size(), 2u);
  const auto detected = runner_.run(detect_chip_type(ctrl_, created));
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->chip_type, ChipType::Bm1366);

  ASSERT_TRUE(runner_.run(init_hashboards(ctrl_, std::move(created), ChainFamily::Bm1366)));
  EXPECT_EQ(trigger("green_led_fp"), "default-on");
  // Slot 1 is empty, and here the red LED lights alongside the green; in these tests red is on
  // whenever some slot has no active board.
  EXPECT_EQ(trigger("red_led_fp"), "default-on");
  EXPECT_EQ(active(), (std::vector<std::uint32_t>{1, 0, 1}));

  ready_chains(ChainFamily::Bm1366);
  const auto expected = expected_frames(ChainFamily::Bm1366, 110);
  await_heard({0, 2}, expected.size());
  runner_.run(shutdown_miner(ctrl_));
  EXPECT_TRUE(same_frames(machine_->chain(0)->frames(), expected));
  EXPECT_TRUE(same_frames(machine_->chain(2)->frames(), expected));
  EXPECT_EQ(machine_->tty()->writes(), expected_commands({0, 2}));
}

TEST_F(BringUpTest, NoBoardPresent) {
  // No slot has a board.
  start(sim::MachineSetup{});
  auto created = power_and_create();
  EXPECT_TRUE(created.empty());
  const auto detected = runner_.run(detect_chip_type(ctrl_, created));
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().kind, MinerError::Kind::ChipDetectError);

  // Initialising with no boards fails and leaves hb_slots empty.
  const auto solutions = runner_.run(init_hashboards(ctrl_, {}, ChainFamily::Bm1362));
  ASSERT_FALSE(solutions);
  EXPECT_EQ(solutions.error().kind, MinerError::Kind::NoHashboardsConnected);
  EXPECT_TRUE((**ctrl_->hb_slots->try_read()).empty());
  runner_.run(shutdown_miner(ctrl_));
  // The red LED outlives the run's end.
  EXPECT_EQ(trigger("red_led_fp"), "default-on");
  EXPECT_EQ(trigger("green_led_fp"), "none");
  // Only the opening and closing commands reach the co-processor.
  EXPECT_EQ(machine_->tty()->writes(), (Texts{"start", "stop"}));
}

TEST_F(BringUpTest, ASilentBoardFailsDetectionAndIsLeftOutWhenConnecting) {
  auto setup = boards({0, 1, 2}, ChipFamily::Bm1362, 126);
  // The chips on slot 1 never answer.
  setup.slots[1]->faults.silent = true;
  start(setup);
  auto created = power_and_create();
  ASSERT_EQ(created.size(), 3u);
  const auto detected = runner_.run(detect_chip_type(ctrl_, created));
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().kind, MinerError::Kind::ChipDetectError);
  // Detection logs a single timeout for the silent board.
  EXPECT_EQ(log_.texts(spdlog::level::err), Texts{"run_uart_and_read_one: uart return timed out"});

  // Initialisation still succeeds with the other two boards; slot 1 stays inactive and held in
  // reset.
  ASSERT_TRUE(runner_.run(init_hashboards(ctrl_, std::move(created), ChainFamily::Bm1362)));
  EXPECT_EQ(log_.texts(spdlog::level::err).back(), "hb.init_chip_ids() -> uart return timed out");
  EXPECT_EQ(active(), (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(machine_->slot(1).reset.state().value, 0);
  EXPECT_EQ(trigger("red_led_fp"), "default-on");
  EXPECT_EQ(trigger("green_led_fp"), "default-on");
  runner_.run(shutdown_miner(ctrl_));
}

TEST_F(BringUpTest, MixedChipTypesFailDetection) {
  auto setup = boards({0, 1}, ChipFamily::Bm1362, 126);
  setup.slots[2] = sim::BoardSetup{sim::BoardKind::BC, ChipFamily::Bm1366, 110, {}};
  start(setup);
  auto created = power_and_create();
  const auto detected = runner_.run(detect_chip_type(ctrl_, created));
  ASSERT_FALSE(detected);
  EXPECT_EQ(fmt::format("{}", detected.error()), "chip detect failed");
  auto found = log_.texts(spdlog::level::debug);
  // Only the chip-id lines are kept, and sorting them lets the boards answer in any order.
  std::erase_if(found, [](const std::string &text) { return !text.starts_with("found chip id "); });
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Texts{"found chip id 1362", "found chip id 1362", "found chip id 1366"}));
  runner_.run(shutdown_miner(ctrl_));
}

TEST_F(BringUpTest, ARefusedVoltageIsNeitherRecordedNorShown) {
  start(boards({0}, ChipFamily::Bm1362, 126));
  // The simulated PSU echoes back a wrong value, so every voltage request is refused.
  machine_->peripherals().psu->set_fault(sim::PsuModel::Fault::WrongEcho);
  runner_.run(read_psu_info(ctrl_));
  EXPECT_FALSE(runner_.run(set_psu_voltage(ctrl_, std::nullopt, 0)));
  // After 20 refusals the voltage is given up and left unrecorded.
  EXPECT_EQ(log_.texts(spdlog::level::err),
            Texts{"psu.set_voltage(15182mV) -> refused 20 times, voltage left unrecorded"});
  EXPECT_FALSE((**ctrl_->data->hw_config.try_read()).voltages.current);
  runner_.run(update_psu_stats(ctrl_));
  // No power figure is taken from the faulty PSU.
  EXPECT_EQ((**ctrl_->data->psu_stats.try_read()).input_power, 0.0F);
}

TEST_F(BringUpTest, AnFBoardWithoutPicStillPassesItsCheck) {
  sim::MachineSetup setup;
  setup.slots[0] = sim::BoardSetup{sim::BoardKind::F, ChipFamily::Bm1362, 126, {}};
  start(setup);
  runner_.run(psu_enable(ctrl_, 0));
  const auto created = runner_.run(create_hashboards(ctrl_, SerialType::BmSerialF)).value();
  ASSERT_EQ(created.size(), 1u);
  auto failures = log_.texts(spdlog::level::debug);
  // Only the init_pic failures are kept, and there must be exactly one.
  std::erase_if(failures, [](const std::string &text) { return !text.starts_with("init_pic() -> "); });
  EXPECT_EQ(failures.size(), 1u);
  // Held in reset while the PIC was tried, released after.
  std::vector<std::uint8_t> levels;
  for (const auto &event : machine_->slot(0).reset.state().history) {
    levels.push_back(event.value);
  }
  // The reset line stays low through both events around the PIC attempt and is raised only after
  // it.
  EXPECT_EQ(levels, (std::vector<std::uint8_t>{0, 0, 1}));
}

TEST_F(BringUpTest, ASlotWhoseBoardCannotBeBuiltIsSkipped) {
  start(boards({0, 1, 2}, ChipFamily::Bm1362, 126));
  // Slot 2's reset line is held elsewhere.
  auto chip = machine_->platform().open_gpio_chip(platform::path("/dev/gpiochip7")).value();
  auto held = chip->request_line({15, platform::LineDirection::Output, 1, "elsewhere"}).value();
  auto created = power_and_create();
  ASSERT_EQ(created.size(), 2u);
  // The second entry is slot 1, so slot 2 is dropped and the order of the rest is kept.
  EXPECT_EQ(created[1].board.index, 1u);
  const auto errors = log_.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start of the error text is fixed.
  EXPECT_TRUE(errors[0].starts_with("hashboard2 init -> Gpio")) << errors[0];
}

} // namespace
} // namespace kestrom::controller::test
