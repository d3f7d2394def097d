// The run operations on the simulated machine: three boards brought up and through the hashing
// start, a combined clock and voltage change while the run reads Tuning, and an overheating board.

#include <thread>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/chip_clocks.hpp"
#include "kestrom/controller/chip_detect.hpp"
#include "kestrom/controller/create_hashboards.hpp"
#include "kestrom/controller/hashing_start.hpp"
#include "kestrom/controller/init_hashboards.hpp"
#include "kestrom/controller/miner/bitcoin_bm19/tuning_tasks.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/run_checks.hpp"
#include "kestrom/controller/shutdown.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerState;
using miner_utils::config::Clocks;
using sim::chain::ChipFamily;

constexpr unsigned CHIPS = 12;
constexpr float TARGET_MHZ = 100.0F;
const std::vector<std::uint8_t> START_FRAME{0x55, 0xAA, 0x51, 0x09, 0x00, 0x14, 0x00, 0x00, 0x00, 0xFE, 0x0D};

class RunOpsTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::MachineSetup setup;
    for (unsigned slot = 0; slot < 3; ++slot) {
      setup.slots[slot] = sim::BoardSetup{sim::BoardKind::BC, ChipFamily::Bm1362, CHIPS, {}};
    }
    setup.heated = true;
    machine_ = std::make_unique<sim::SimMachine>(setup);
    miner_utils::config::HwConfig hw;
    hw.voltages = {std::nullopt, 12800};
    hw.core_clk.assign(3, std::vector<Clocks>{Clocks{std::nullopt, TARGET_MHZ}});
    auto store = make_store(hw, machine_->peripherals().leds);
    auto parts = runner_.run(identifier::identify_board_psu(store, machine_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), machine_->platform());

    runner_.run(set_psu_voltage(ctrl_, 12800, 0));
    runner_.run(psu_enable(ctrl_, 0));
    auto created = runner_.run(create_hashboards(ctrl_, hashboard::serial::SerialType::BmSerialBC)).value();
    scaled_.emplace(1); // the chains answer in the board's own time
    ASSERT_TRUE(runner_.run(detect_chip_type(ctrl_, created)));
    // The boards' tasks start now, with their sensor timers: reading every 500 ms.
    scaled_.emplace(20);
    runner_.run(reset_chip_clks(ctrl_));
    ASSERT_TRUE(runner_.run(init_hashboards(ctrl_, std::move(created), ChainFamily::Bm1362)));
  }

  void TearDown() override { runner_.run(shutdown_miner(ctrl_)); }

  // The clock the sim chips' PLL registers hold, when all of the chain's chips agree.
  [[nodiscard]] std::optional<float> chain_clock(unsigned slot) const {
    const auto chain = machine_->chain(slot);
    const float first = chain->clock_mhz(0);
    for (unsigned chip = 1; chip < CHIPS; ++chip) {
      if (chain->clock_mhz(chip) != first) {
        return std::nullopt;
      }
    }
    return first;
  }

  sim::ScratchRoot root_;
  std::optional<common::ScaledClock> scaled_{std::in_place, 10};
  Runner runner_;
  std::unique_ptr<sim::SimMachine> machine_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(RunOpsTest, BoardsHashAtTheirConfiguredClocksAfterACombinedChange) {
  const auto started = runner_.run(bring_up_hashboards(ctrl_, ChainFamily::Bm1362));
  for (unsigned slot = 0; slot < 3; ++slot) {
    ASSERT_TRUE(started[slot] && *started[slot]) << slot;
    // The start only says the co-processor took the frame: the line may still be carrying it.
    const auto starts = [&] {
      const auto frames = machine_->chain(slot)->frames();
      return std::count(frames.begin(), frames.end(), START_FRAME);
    };
    runner_.run_until([&] { return starts() > 0; });
    EXPECT_EQ(starts(), 1) << slot;
    EXPECT_EQ(chain_clock(slot), 50.0F) << slot;
  }

  auto state = std::make_shared<common::AsyncRwLock<MinerState>>(MinerState::Mining);
  auto [reply, replies] = miner_utils::lib::reply_channel();
  runner_.spawn("change clocks", miner::bitcoin_bm19::change_clks_task(state, ctrl_, std::move(reply), false));
  EXPECT_TRUE(runner_.run_until([&] { return **state->try_read() == MinerState::Tuning; }));
  EXPECT_EQ(runner_.next(replies, 60s), true);
  EXPECT_EQ(**state->try_read(), MinerState::Mining);

  for (unsigned slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(chain_clock(slot), TARGET_MHZ) << slot;
    EXPECT_EQ((**ctrl_->data->hw_config.try_read()).core_clk[slot][0].current, TARGET_MHZ);
  }
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).voltages.current, 12800U);
  EXPECT_NEAR(machine_->peripherals().psu->output_millivolts(), 12800.0, 20.0);
  EXPECT_TRUE(log_.texts(spdlog::level::err).empty());
}

TEST_F(RunOpsTest, AnOverheatingBoardEndsTheRun) {
  EXPECT_TRUE(runner_.run(check_shutdown_temp(ctrl_)));
  machine_->thermal()->overheat(1, true);
  // The board's sensors show the heat at their next reading, which a loaded host takes late.
  std::string checked;
  EXPECT_TRUE(runner_.run_until([&] {
    const auto result = runner_.run(check_shutdown_temp(ctrl_));
    if (!result) {
      checked = fmt::format("{}", result.error());
    }
    return !checked.empty();
  }));
  EXPECT_EQ(checked, "hb1 reached shutdown temp");
}

} // namespace
} // namespace kestrom::controller::test
