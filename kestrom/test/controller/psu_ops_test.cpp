/*
 * Tests the controller's power-supply operations against a simulated unit: setting the voltage
 * with retries, switching the output, reading unit info and stats, and estimating input power.
 * Each fixture builds fresh simulated devices for a given PSU type and identifies the unit through
 * them. It then hands that unit to a new controller, so start() can swap units in the middle of a
 * test. Board readings are written straight into the controller's board table. Results are read
 * back from its hw_config, boards, psu_info and psu_stats tables and from the captured log lines.
 */
#include "kestrom/controller/psu_ops.hpp"

#include <bit>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using sim::PsuModel;

TEST(PowerEstimateTest, SinglePrecisionStepByStep) {
  // Compared bit for bit: a fused multiply-add or a double intermediate would move the last bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(power_estimate(485.0F, 12800, 60.0F)),
            std::bit_cast<std::uint32_t>(2572.9131F));
  // Both values come back below: 12800 mV with 60 in StatsCarryTheEstimate, and 15182 mV with 50
  // in the "all there" case.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(power_estimate(485.0F, 15182, 50.0F)),
            std::bit_cast<std::uint32_t>(2910.4409F));
}

class PsuOpsTest : public ::testing::Test {
protected:
  void SetUp() override { ctrl_ = start(0x76); }

  // Replaces devices_ and peripherals_ with new ones, and returns the new controller rather than
  // storing it, so the caller decides whether ctrl_ changes.
  std::shared_ptr<MinerController> start(std::uint16_t type) {
    devices_ = platform_sim::Devices::create();
    sim::PeripheralOptions options;
    options.psu_type = type;
    peripherals_ = sim::install_peripherals(*devices_, options);
    auto store = make_store();
    auto parts = runner_.run(identifier::identify_board_psu(store, devices_->platform(), runner_.blocking()));
    return make_controller(runner_, std::move(store), std::move(parts.value().psu), devices_->platform());
  }

  // A board whose sensors were read `age` ago.
  void set_board(std::size_t slot, std::vector<float> temps, std::chrono::seconds age = 0s) {
    auto boards = ctrl_->data->boards.try_write();
    miner_utils::data::BoardStats stats;
    // Every reading gets the same read time, now minus age, so a single age makes them all fresh
    // or all stale.
    stats.temp_read_at.assign(temps.size(), common::Clock::now() - age);
    stats.temps = std::move(temps);
    (**boards)[slot] = std::move(stats);
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{50};
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_;
  sim::Peripherals peripherals_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(PsuOpsTest, NoVoltageMeansTheTopOfTheRangeForEveryPresentBoard) {
  // Only slots 0 and 2 hold boards; slot 1 stays empty and must get no voltage.
  set_board(0, {});
  set_board(2, {});
  // With no target, the top of the range is used, 15182 mV; the last argument is the settle wait
  // and is logged as 0ms.
  EXPECT_TRUE(runner_.run(set_psu_voltage(ctrl_, std::nullopt, 0)));
  EXPECT_EQ(log_.texts(spdlog::level::info),
            (std::vector<std::string>{"Set voltage to 15182mV count 0",
                                      "psu.set_voltage: - waiting 0ms for voltage to settle"}));
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).voltages.current, 15182u);
  const auto &boards = **ctrl_->data->boards.try_read();
  // Each present board records millivolts over 1000, so 15182 becomes 15.182.
  EXPECT_FLOAT_EQ(boards[0]->voltage, 15.182F);
  EXPECT_FALSE(boards[1]);
  EXPECT_FLOAT_EQ(boards[2]->voltage, 15.182F);
}

TEST_F(PsuOpsTest, ARefusedTryIsRetried) {
  // Only the first try is refused.
  peripherals_.psu->fail_next(1, PsuModel::Fault::WrongEcho);
  EXPECT_TRUE(runner_.run(set_psu_voltage(ctrl_, 12800, 0)));
  const auto info = log_.texts(spdlog::level::info);
  // The four lines are try 0, its error, try 1 and the settle line.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], "Set voltage to 12800mV count 0");
  EXPECT_EQ(info[1], "psu.set_voltage: Err(SetVoltageFailed)");
  EXPECT_EQ(info[2], "Set voltage to 12800mV count 1");
  const auto debug = log_.texts(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("took 1 retries and ")) << debug[0];
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).voltages.current, 12800u);
}

// A start must not go on to switch the supply on at a voltage it never took: an error, not a log line.
TEST_F(PsuOpsTest, AVoltageRefusedTwentyTimesIsNotRecordedAndEndsTheStart) {
  set_board(0, {});
  // Unlike fail_next, set_fault refuses every try.
  peripherals_.psu->set_fault(PsuModel::Fault::WrongEcho);
  const auto set = runner_.run(set_psu_voltage(ctrl_, 13300, 0));
  ASSERT_FALSE(set);
  EXPECT_EQ(fmt::format("{}", set.error()), "psu refused 13300mV 20 times");
  const auto info = log_.texts(spdlog::level::info);
  // Twenty tries each log a try line and an error line, 40 lines, and the settle line still
  // follows; try 19 therefore sits at index 2 × 19 = 38 and the settle line at 40.
  ASSERT_EQ(info.size(), 41u);
  EXPECT_EQ(info[38], "Set voltage to 13300mV count 19");
  EXPECT_EQ(info[40], "psu.set_voltage: - waiting 0ms for voltage to settle");
  // No retry count is logged when every try failed.
  EXPECT_TRUE(log_.texts(spdlog::level::debug).empty());
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"psu.set_voltage(13300mV) -> refused 20 times, voltage left unrecorded"});
  EXPECT_FALSE((**ctrl_->data->hw_config.try_read()).voltages.current);
  EXPECT_FLOAT_EQ((**ctrl_->data->boards.try_read())[0]->voltage, 0.0F);
}

TEST_F(PsuOpsTest, EnableAndDisableSwitchTheOutput) {
  runner_.run(psu_enable(ctrl_, 0));
  EXPECT_TRUE(peripherals_.power->is_on());
  EXPECT_EQ(log_.texts(spdlog::level::info),
            std::vector<std::string>{"psu.enable: Ok(()) - waiting 0ms for voltage to settle"});
  runner_.run(psu_disable(ctrl_));
  EXPECT_FALSE(peripherals_.power->is_on());
  EXPECT_EQ(log_.texts(spdlog::level::debug), std::vector<std::string>{"psu.disable: Ok(())"});
}

TEST_F(PsuOpsTest, InfoShowsZeroForWhatTheUnitDoesNotAnswer) {
  runner_.run(read_psu_info(ctrl_));
  EXPECT_EQ(**ctrl_->data->psu_info.try_read(), (miner_utils::api::PsuInfo{0x76, 0x71, 11877, 15182}));
  peripherals_.psu->set_fault(PsuModel::Fault::Silent);
  runner_.run(read_psu_info(ctrl_));
  // A silent unit zeroes the first two fields, and the last two stay as they were.
  EXPECT_EQ(**ctrl_->data->psu_info.try_read(), (miner_utils::api::PsuInfo{0, 0, 11877, 15182}));
}

// A unit that cannot report its voltage shows none: the target in its place would pass for a
// measurement.
TEST_F(PsuOpsTest, StatsOfAUnitWithoutReadBackShowNoOutputVoltage) {
  // Swaps in a unit of type 0x71 for this test.
  ctrl_ = start(0x71);
  runner_.run(update_psu_stats(ctrl_));
  miner_utils::api::PsuStats expected;
  // The output voltage shows 0 while the target is still reported.
  expected.output_voltage = 0.0F;
  expected.target_voltage = 12800;
  EXPECT_EQ(**ctrl_->data->psu_stats.try_read(), expected);
}

TEST_F(PsuOpsTest, StatsCarryTheEstimate) {
  {
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->voltages.current = 12800;
  }
  set_board(1, {55.0F, 60.0F});
  runner_.run(update_psu_stats(ctrl_));
  // The estimate takes the board's highest reading: 2572.9131 is power_estimate(485, 12800, 60),
  // with 60 rather than 55.
  EXPECT_FLOAT_EQ((**ctrl_->data->psu_stats.try_read()).input_power, 2572.9131F);
}

TEST_F(PsuOpsTest, NoEstimateWithoutVoltageReadingOrClock) {
  struct Case {
    const char *name;
    std::optional<std::uint32_t> voltage;
    std::vector<float> temps;
    bool clock;
    float expected;
    std::chrono::seconds age = 0s;
  };
  // A reading with this exact bit pattern counts as no reading, as the "only the floor" case
  // shows.
  const float no_reading = std::bit_cast<float>(0xC3889333U);
  const Case cases[] = {
      {"all there", 15182, {50.0F, 49.0F}, true, 2910.4409F},
      {"no voltage set", std::nullopt, {50.0F}, true, 0.0F},
      {"no reading", 15182, {}, true, 0.0F},
      {"only the floor", 15182, {no_reading}, true, 0.0F},
      {"stale reading", 15182, {50.0F}, true, 0.0F, 61s},
      {"no clock", 15182, {50.0F}, false, 0.0F},
  };
  // The cases share one controller, and the "no clock" case clears the first board's clock list
  // without restoring it, so that case must stay last.
  for (const auto &c : cases) {
    {
      auto hw = ctrl_->data->hw_config.try_write();
      (*hw)->voltages.current = c.voltage;
      if (!c.clock) {
        (*hw)->core_clk.front().clear();
      }
    }
    // Board 2 is rewritten for each case with the case's age on every reading; the 61 s case shows
    // that a reading that old is not used.
    set_board(2, c.temps, c.age);
    EXPECT_EQ(runner_.run(estimate_power(ctrl_)), c.expected) << c.name;
  }
}

} // namespace
} // namespace kestrom::controller::test
