/*
 * Tests the controller's clock ramps: the warm-up hold rules, the SetClks steps each board
 * receives, combined clock and voltage changes, and the hashing start. Boards are fakes that
 * record every command. board_steps pulls the dividers out of their SetClks commands, and twice()
 * builds the expected list, because each setting is sent twice. The fixture's config gives board 0
 * two chips at {450, 485} and {450, 480}, board 1 an empty list and board 2 one chip at {380,
 * 420}, with the voltage at 12800 mV. Results come from the returned outcomes, the recorded
 * commands, hw_config and the "Set voltage to" log lines.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/board_clocks.hpp"
#include "kestrom/controller/hashing_start.hpp"
#include "kestrom/controller/ramps.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "sim/log_capture.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;
using miner_utils::config::Clocks;
using miner_utils::config::HwConfig;

TEST(WarmUpHoldTest, HoldsWhileTheColdestBoardIsColdAndTimeIsLeft) {
  using namespace std::chrono;
  const nanoseconds limit = WARM_UP_LIMIT;
  struct Case {
    float coldest;
    nanoseconds elapsed;
    bool holds;
  };
  // The hold needs both conditions: the coldest measure at most 32.5, and the elapsed time at most
  // the limit, which these cases put at 1800 s inclusive. The float maximum, the measure used when
  // no board has readings, never holds.
  const Case cases[] = {
      {32.5F, 0s, true},
      {32.6F, 0s, false},
      {20.0F, 1800s, true},
      {20.0F, 1800s + 1ns, false},
      {std::numeric_limits<float>::max(), 0s, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(warm_up_holds(c.coldest, c.elapsed, limit), c.holds) << c.coldest << " " << c.elapsed.count();
  }
  // The window runs from 398 to 402 inclusive.
  for (const auto &[clk, in] : {std::pair{397U, false}, {398U, true}, {400U, true}, {402U, true}, {403U, false}}) {
    EXPECT_EQ(in_warm_up_window(clk), in) << clk;
  }
}

TEST(WarmUpHoldTest, TheColdestBoardIsTheOneWhoseHottestReadingIsLowest) {
  miner_utils::data::BoardSlots boards;
  EXPECT_EQ(coldest_board_measure(boards), std::numeric_limits<float>::max());
  boards[0].emplace().temps = {30.0F, 45.0F};
  boards[1].emplace(); // no readings: left out
  boards[2].emplace().temps = {40.0F, 38.0F};
  // Board 0's hottest reading is 45 and board 2's is 40; board 1 has none, so the measure is
  // min(45, 40) = 40.
  EXPECT_EQ(coldest_board_measure(boards), 40.0F);
}

using registers::ClkDividers;

ClkDividers dividers(std::uint32_t clk) {
  // .value() throws when no dividers exist for the clock, which fails the test at that point.
  return registers::get_clk_dividers_vco(static_cast<float>(clk), 1200.0F, "test").value();
}

// The dividers of every SetClks.
std::vector<ClkDividers> board_steps(const FakeBoard &board) {
  std::vector<ClkDividers> steps;
  for (const auto &cmd : board.commands) {
    if (const auto *set = std::get_if<HashboardCmd::SetClks>(&cmd.cmd)) {
      steps.push_back(set->dividers);
    }
  }
  return steps;
}

// The dividers of each clock, twice: every setting is sent twice.
std::vector<ClkDividers> twice(std::initializer_list<std::uint32_t> clocks) {
  std::vector<ClkDividers> out;
  for (const auto clk : clocks) {
    out.insert(out.end(), {dividers(clk), dividers(clk)});
  }
  return out;
}

class RampsTest : public ::testing::Test {
protected:
  void SetUp() override {
    peripherals_ = sim::install_peripherals(*devices_);
    HwConfig hw;
    hw.voltages = {12800, 12800};
    hw.core_clk = {{{450.0F, 485.0F}, {450.0F, 480.0F}}, {}, {{380.0F, 420.0F}}};
    auto store = make_store(hw);
    auto parts = runner_.run(identifier::identify_board_psu(store, devices_->platform(), runner_.blocking()));
    ctrl_ = make_controller(runner_, std::move(store), std::move(parts.value().psu), devices_->platform());
  }

  [[nodiscard]] std::vector<std::string> voltages_set() const {
    std::vector<std::string> set;
    for (const auto &text : log_.texts(spdlog::level::info)) {
      if (text.starts_with("Set voltage to")) {
        set.push_back(text);
      }
    }
    return set;
  }

  void set_temps(std::uint32_t hb, std::vector<float> temps) {
    auto boards = ctrl_->data->boards.try_write();
    auto &entry = (**boards)[hb];
    if (!entry) {
      entry.emplace().index = hb;
    }
    entry->temps = std::move(temps);
  }

  sim::ScratchRoot root_;
  const common::ScaledClock scaled_{100};
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  sim::Peripherals peripherals_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(RampsTest, ABoardFollowsItsLowestTargetAndEveryChipRecordsTheLastStep) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  ASSERT_TRUE(runner_.run(ramp_clks(ctrl_, 0)));
  // The ramp steps up by 5 from 450 and stops at 480, the lower of the two chips' targets; the
  // last setting is sent once more.
  EXPECT_EQ(board_steps(*boards[0]), twice({450, 455, 460, 465, 470, 475, 480, 480}));
  EXPECT_EQ(boards[0]->count_of(11), 8U + 1); // a read-back per setting, then the final sync
  const auto record = (**ctrl_->data->hw_config.try_read()).core_clk[0];
  // Each chip's first field becomes the last step, 480, and its second field is kept.
  EXPECT_EQ(record, (std::vector<Clocks>{{480.0F, 485.0F}, {480.0F, 480.0F}}));
}

TEST_F(RampsTest, AnEmptyOrMissingChipListGoesTo300Once) {
  auto boards = attach_boards(runner_, *ctrl_, {1});
  ASSERT_TRUE(runner_.run(ramp_clks(ctrl_, 1)));
  // Board 1's list is empty here.
  EXPECT_EQ(board_steps(*boards[0]), twice({300}));
  {
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->core_clk.resize(1); // a configuration with one board
  }
  // Clearing the recorded commands lets the second run be checked on its own.
  boards[0]->commands.clear();
  ASSERT_TRUE(runner_.run(ramp_clks(ctrl_, 1)));
  EXPECT_EQ(board_steps(*boards[0]), twice({300}));
}

TEST_F(RampsTest, TheWarmUpHoldsAt400UntilTheColdestBoardIsWarm) {
  auto boards = attach_boards(runner_, *ctrl_, {2});
  set_temps(0, {50.0F});
  set_temps(2, {25.0F, 30.0F}); // the coldest board
  std::optional<RampOutcome> outcome;
  runner_.spawn("ramp", [&]() -> asio::awaitable<void> { outcome = co_await ramp_clks(ctrl_, 2); });
  // Held through several checks; waiting on the steps, not on a time, which a loaded host stretches.
  ASSERT_TRUE(runner_.run_until([&] { return board_steps(*boards[0]).size() >= 10; }));
  ASSERT_FALSE(outcome);
  // The ramp stays at 400 while board 2's hottest reading is 30.
  EXPECT_EQ(board_steps(*boards[0]).back(), dividers(400));
  // Board 2's hottest reading becomes 32.6, which is past 32.5, so the hold ends.
  set_temps(2, {25.0F, 32.6F});
  ASSERT_TRUE(runner_.run_until([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome);
  const auto steps = board_steps(*boards[0]);
  // From 400 the ramp goes on in steps of 5 to the target 420, and 420 is set once more.
  EXPECT_EQ(std::vector<ClkDividers>(steps.end() - 10, steps.end()), twice({405, 410, 415, 420, 420}));
}

// A board that stays cold is held for WARM_UP_LIMIT on the clock: at the limit it is set to 400
// once more, the first check past it lets the ramp go on.
TEST_F(RampsTest, TheWarmUpGivesUpOnAColdBoardAtItsLimit) {
  auto boards = attach_boards(runner_, *ctrl_, {2});
  set_temps(2, {25.0F});
  const common::ManualClock clock;
  const auto settings_at = [&](std::uint32_t clk) {
    // Counts the SetClks commands for one clock; each setting adds two.
    return std::ranges::count(board_steps(*boards[0]), dividers(clk));
  };
  std::optional<RampOutcome> outcome;
  runner_.spawn("ramp", [&]() -> asio::awaitable<void> { outcome = co_await ramp_clks(ctrl_, 2); });
  // Moves the manual clock and the runner forward together a millisecond at a time until 400 has
  // been set once, giving up after 5000 steps.
  for (int i = 0; i < 5000 && settings_at(400) < 2; ++i) {
    clock.advance(1ms);
    runner_.run_for(1ms);
  }
  ASSERT_EQ(settings_at(400), 2);

  const auto settle = platform::scaled(PLL_SETTLE);
  clock.advance(settle); // the first setting at 400 settles: the hold begins now
  ASSERT_TRUE(runner_.run_until([&] { return settings_at(400) == 4; }));
  runner_.run_for(50ms);
  EXPECT_EQ(settings_at(400), 4) << "each setting of the hold waits for the PLLs to settle";
  clock.advance(platform::scaled(WARM_UP_LIMIT));
  // Once the hold is past its limit, one more setting at 400 follows.
  ASSERT_TRUE(runner_.run_until([&] { return settings_at(400) == 6; }));
  clock.advance(settle);
  // The ramp moves on to 405 only after that last setting at 400 has settled.
  ASSERT_TRUE(runner_.run_until([&] { return settings_at(405) == 2; }));
  EXPECT_EQ(settings_at(400), 6);
  // The ramp is not finished, because 405 is still short of the target 420.
  EXPECT_FALSE(outcome);
}

TEST_F(RampsTest, AFailedStepEndsThatBoardsRampAndTheOthersGoOn) {
  {
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->core_clk[1] = {{60.0F, 40.0F}};
  }
  auto boards = attach_boards(runner_, *ctrl_, {0, 1});
  const auto results = runner_.run(change_clks_and_voltages(ctrl_, true));
  runner_.poll();
  // Board 0 ramps up to its target; board 1 goes 60, 55, 50 and fails on 45 without sending it.
  ASSERT_TRUE(results[0] && *results[0]);
  ASSERT_TRUE(results[1] && !*results[1]);
  EXPECT_EQ(fmt::format("{}", results[1]->error()), "Bad clk: 45");
  // Slot 2 has no board attached and gives no result.
  EXPECT_FALSE(results[2]);
  EXPECT_EQ(board_steps(*boards[1]), twice({60, 55, 50}));
  EXPECT_EQ(boards[1]->count_of(11), 3U); // the read-backs only: no final sync
  EXPECT_TRUE(voltages_set().empty());    // clocks only
}

TEST_F(RampsTest, ACombinedChangeRaisesTheVoltageThenRampsThenStepsItDown) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  const auto results = runner_.run(change_clks_and_voltages(ctrl_, false));
  EXPECT_TRUE(results[0] && *results[0]);
  std::vector<std::string> expected;
  // 13300 appears twice, then steps of 100 mV reach 12800, which is also set twice.
  for (const unsigned mv : {13300U, 13300U, 13200U, 13100U, 13000U, 12900U, 12800U, 12800U}) {
    expected.push_back(fmt::format("Set voltage to {}mV count 0", mv));
  }
  EXPECT_EQ(voltages_set(), expected);
  EXPECT_EQ((**ctrl_->data->hw_config.try_read()).voltages.current, 12800U);
}

TEST_F(RampsTest, BoardsStartTheirRampsSlotTimes300msApart) {
  auto boards = attach_boards(runner_, *ctrl_, {2});
  const auto start = common::Clock::now();
  (void)runner_.run(ramp_clks_delayed(ctrl_, 600, 2));
  // The elapsed time is measured on the scaled clock, so the bound is the 600 ms passed in, after
  // scaling.
  EXPECT_GE(common::Clock::now() - start, platform::scaled(std::chrono::milliseconds(600)));
}

TEST_F(RampsTest, TheHashingStartClocksEveryBoardAt50AndSendsTheStartWriteLast) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 2});
  // Board 0 answers the synchronisation with something else, so its start fails with SyncHbError
  // before any write is sent.
  boards[0]->answer = SyncAnswer::Other;
  const auto results = runner_.run(bring_up_hashboards(ctrl_, ChainFamily::Bm1362));
  ASSERT_TRUE(results[0] && !*results[0]);
  EXPECT_EQ(results[0]->error().kind, MinerError::Kind::SyncHbError);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2] && *results[2]);
  EXPECT_TRUE(boards[0]->writes().empty());
  // boards[1] is the fake for slot 2, because attach_boards returns the fakes in the order of the
  // slots given.
  const auto writes = boards[1]->writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back(), (std::vector<std::vector<std::uint8_t>>{
                               {0x55, 0xAA, 0x51, 0x09, 0x00, 0x14, 0x00, 0x00, 0x00, 0xFE, 0x0D}}));
  // Each board gets a single setting at 50, sent twice.
  EXPECT_EQ(board_steps(*boards[1]), twice({50}));
  // The voltage is set once, to 13300.
  EXPECT_EQ(voltages_set(), std::vector<std::string>{"Set voltage to 13300mV count 0"});
}

} // namespace
} // namespace kestrom::controller::test
