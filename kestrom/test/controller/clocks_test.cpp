#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/board_clocks.hpp"
#include "kestrom/controller/chip_clocks.hpp"
#include "kestrom/controller/registers/clk_dividers.hpp"
#include "kestrom/controller/registers/pll_register.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using miner_utils::api::MinerError;
using miner_utils::config::Clocks;
using miner_utils::config::HwConfig;

// A PLL register return of chip `chip` reading 40 60 02 21 (200 MHz).
types::UartData pll_return(std::uint8_t chip) {
  types::UartData ret;
  ret.chipid = chip;
  ret.addr = registers::PLL_REG;
  ret.data = {0x40, 0x60, 0x02, 0x21};
  return ret;
}

HwConfig three_chips(Clocks clocks) {
  HwConfig hw;
  // Three boards of three chips each, and every chip holds the same Clocks pair.
  hw.core_clk.assign(3, std::vector<Clocks>(3, clocks));
  return hw;
}

class ClocksTest : public ::testing::Test {
protected:
  // runner_ must stay declared before ctrl_, because members are built in declaration order and
  // this initializer hands runner_ to make_controller.
  explicit ClocksTest(HwConfig hw = three_chips({50.0F, 485.0F})) : ctrl_(make_controller(runner_, make_store(hw))) {}

  [[nodiscard]] std::vector<Clocks> board_record(std::uint32_t hb) const {
    // Reads the per-chip clocks of board hb from the configuration record; the index is unchecked,
    // so hb must be a board the configuration holds.
    return (*ctrl_->data->hw_config.try_read())->core_clk[hb];
  }

  const common::ScaledClock scaled_{100};
  Runner runner_;
  std::shared_ptr<MinerController> ctrl_;
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(ClocksTest, ABoardClockIsOneBroadcastSentTwiceThenReadBackAndRecorded) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 1});
  // Two chips answer the read-back, and both report 200 MHz.
  boards[0]->read_returns = {pll_return(0), pll_return(3)};
  ASSERT_TRUE(runner_.run(set_board_clks(ctrl_, 0, 200)));

  // These are the dividers the controller should pick for 200 MHz with a 1200 VCO; value() throws
  // if none exist.
  const auto dividers = registers::get_clk_dividers_vco(200.0F, 1200.0F, "test").value();
  std::vector<std::vector<std::uint8_t>> sent;
  for (const auto &cmd : boards[0]->commands) {
    if (const auto *set = std::get_if<HashboardCmd::SetClks>(&cmd.cmd)) {
      ASSERT_EQ(set->cmds.size(), 1U);
      EXPECT_EQ(set->dividers, dividers);
      sent.push_back(set->cmds[0].frame);
    }
  }
  // A false first argument with chip 0 is the broadcast form, whereas chip_steps expects true with
  // the chip's own id.
  const auto frame = registers::pll_write_cmds(false, 0, dividers)[0].frame;
  EXPECT_EQ(sent, (std::vector<std::vector<std::uint8_t>>{frame, frame}));
  // Synchronise, then read register 0x08 of every chip: 55 AA 52 05 00 08 07.
  const auto &read = std::get<HashboardCmd::GlobalReadReg>(boards[0]->commands.back().cmd);
  EXPECT_EQ(read.cmd.frame, (std::vector<std::uint8_t>{0x55, 0xAA, 0x52, 0x05, 0x00, 0x08, 0x07}));
  // Two replies come back, yet only one info line is expected.
  EXPECT_EQ(log_.texts(spdlog::level::info), std::vector<std::string>{"[hb0][chipid 3] clock 200"});
  for (const auto &chip : board_record(0)) {
    // Every chip of board 0 takes the new current clock and keeps its 485 target, while board 1
    // gets no command and keeps 50.
    EXPECT_EQ(chip, (Clocks{200.0F, 485.0F}));
  }
  EXPECT_EQ(board_record(1)[0].current, 50.0F);
  EXPECT_TRUE(boards[1]->commands.empty());
}

TEST_F(ClocksTest, AClockThePllCannotMakeSendsAndRecordsNothing) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  // 49 and 1601 sit just outside what the dividers can make, so each fails before any command is
  // sent or any clock recorded.
  for (const std::uint32_t clk : {49U, 1601U}) {
    const auto set = runner_.run(set_board_clks(ctrl_, 0, clk));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().kind, MinerError::Kind::ClkDivError);
  }
  EXPECT_TRUE(boards[0]->commands.empty());
  EXPECT_EQ(board_record(0)[0].current, 50.0F);
}

TEST_F(ClocksTest, ABoardWithoutATaskIsRecordedWithAWarning) {
  attach_boards(runner_, *ctrl_, {0});
  const auto start = common::Clock::now();
  // Slot 2 has no sender, yet the call still waits out the scaled settle time and records the
  // clock.
  ASSERT_TRUE(runner_.run(set_board_clks(ctrl_, 2, 300)));
  EXPECT_GE(common::Clock::now() - start, platform::scaled(PLL_SETTLE));
  EXPECT_EQ(board_record(2)[2].current, 300.0F);
  EXPECT_EQ(log_.texts(spdlog::level::warn), std::vector<std::string>{"hb2 has no task: clock 300 recorded, not set"});
  // A board the configuration lacks has nothing to record, and nothing goes wrong.
  EXPECT_TRUE(runner_.run(set_board_clks(ctrl_, 7, 300)));
}

TEST_F(ClocksTest, ARegisterReadFailsWith255WhenNothingComes) {
  auto boards = attach_boards(runner_, *ctrl_, {0, 1, 2});
  // Board 0 answers with an empty read_returns, and that too fails as chip_id 255, just as the
  // dropped and the never-answered replies do.
  boards[1]->read_answer = ReadAnswer::Drop;
  boards[2]->read_answer = ReadAnswer::Never; // alive but wedged: the deadline ends the wait
  for (const std::uint32_t hb : {0U, 1U, 2U}) {
    const auto read = runner_.run(global_read_reg(ctrl_, hb, 0x08));
    ASSERT_FALSE(read) << hb;
    EXPECT_EQ(fmt::format("{}", read.error()), "uart read error chip_id 255");
  }
  boards[0]->read_returns = {pll_return(1), pll_return(0)};
  // Replies come back in the order the board gave them.
  EXPECT_EQ(runner_.run(global_read_reg(ctrl_, 0, 0x08)).value(), boards[0]->read_returns);
  boards[0]->answer = SyncAnswer::Other;
  // The board answers Synchronize with its index plus one, so the mismatch fails the read before
  // anything is read.
  EXPECT_EQ(runner_.run(global_read_reg(ctrl_, 0, 0x08)).error().kind, MinerError::Kind::SyncHbError);
}

TEST(PllReturnClockTest, DecodesInSinglePrecision) {
  // A zero third byte yields infinity rather than an error, and a two-byte return yields nullopt.
  EXPECT_EQ(pll_return_clock({0x40, 0x60, 0x02, 0x21}), 200.0F);
  EXPECT_EQ(pll_return_clock({0x40, 0x60, 0x00, 0x21}), std::numeric_limits<float>::infinity());
  EXPECT_EQ(pll_return_clock({0x40, 0x60}), std::nullopt);
}

// Every SetChipClk as "chip@MHz", in sending order (the clock whose dividers it carries).
std::vector<std::string> chip_steps(const FakeBoard &board) {
  std::vector<std::string> steps;
  for (const auto &cmd : board.commands) {
    if (const auto *set = std::get_if<HashboardCmd::SetChipClk>(&cmd.cmd)) {
      const auto &d = set->dividers;
      std::uint32_t clk = 50;
      // Searches upward from 50 for the first clock with matching dividers, so if two clocks share
      // dividers the lower one is named.
      while (registers::get_clk_dividers_vco(static_cast<float>(clk), 1200.0F, "test") != d) {
        ++clk;
      }
      steps.push_back(fmt::format("{}@{}", set->chip, clk));
      // Each per-chip frame must also be the per-chip write addressed to that chip.
      EXPECT_EQ(set->cmds[0].frame, registers::pll_write_cmds(true, static_cast<std::uint8_t>(set->chip), d)[0].frame);
    }
  }
  return steps;
}

class ChipClocksTest : public ClocksTest {
protected:
  ChipClocksTest() : ClocksTest(config()) {}

  static HwConfig config() {
    HwConfig hw;
    // Board 0 has four chips: chip 0 goes from 50 to 62, chip 1 has no current clock, chip 2 is
    // already at 60, and chip 3 goes from 50 to 60. Slot 1 is never attached, so its single chip
    // must stay at 50.
    hw.core_clk = {
        {{50.0F, 62.0F}, {std::nullopt, 60.0F}, {60.0F, 60.0F}, {50.0F, 60.0F}},
        {{50.0F, 55.0F}},
    };
    return hw;
  }
};

TEST_F(ChipClocksTest, EveryChipWalksToItsTargetInPassesAndConnectedBoardsOnly) {
  auto boards = attach_boards(runner_, *ctrl_, {0});
  ASSERT_TRUE(runner_.run(set_chip_clks(ctrl_)));
  runner_.poll();
  // Pass 1 sends 0@50, 1@60 and 3@50: a chip with no current clock goes straight to its target,
  // and chip 2 is never sent. Chips 0 and 3 then rise 5 MHz per pass, chip 0 ends with a 2 MHz
  // step to 62, and chip 3 is resent 60 while chip 0 still has a pass left.
  EXPECT_EQ(chip_steps(*boards[0]),
            (std::vector<std::string>{"0@50", "1@60", "3@50", "0@55", "3@55", "0@60", "3@60", "0@62", "3@60"}));
  const auto record = board_record(0);
  EXPECT_EQ(record[0], (Clocks{62.0F, 62.0F}));
  EXPECT_EQ(record[1], (Clocks{60.0F, 60.0F}));
  EXPECT_EQ(record[3], (Clocks{60.0F, 60.0F}));
  EXPECT_EQ(board_record(1)[0], (Clocks{50.0F, 55.0F}));
  EXPECT_EQ(log_.texts(spdlog::level::info).front(), "hb 0, chipid 0, clk 50");

  // Nothing left to walk: nothing sent.
  boards[0]->commands.clear();
  // Every chip is now at its target.
  ASSERT_TRUE(runner_.run(set_chip_clks(ctrl_)));
  runner_.poll();
  EXPECT_TRUE(boards[0]->commands.empty());
}

// Each pass over a board's chips is followed by the chips' settle pause before the next one.
TEST_F(ChipClocksTest, EachPassWaitsForTheChipsBeforeTheNext) {
  // Time moves only when the test advances this clock, so each pause ends exactly when the test
  // chooses.
  const common::ManualClock clock;
  auto boards = attach_boards(runner_, *ctrl_, {0});
  bool walked = false;
  runner_.spawn("walk", [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await set_chip_clks(ctrl_));
    walked = true;
  });
  const auto steps = [&] { return chip_steps(*boards[0]).size(); };
  // Three steps make the first pass, as traced in the test above.
  ASSERT_TRUE(runner_.run_until([&] { return steps() == 3; }));
  while (runner_.poll() > 0) {
  }
  const auto pause = platform::scaled(PERCHIP_PASS_PAUSE);
  // Advancing one millisecond short of the pause must leave the second pass unstarted.
  clock.advance(pause - 1ms);
  runner_.run_for(20ms);
  EXPECT_EQ(steps(), 3U) << "the second pass started before the pause ended";
  clock.advance(1ms);
  // Five steps means the second pass (0@55, 3@55) has been sent.
  ASSERT_TRUE(runner_.run_until([&] { return steps() == 5; }));
  // A loaded host may reach a pass's pause after the step meant for it: then one more.
  for (int pass = 0; pass < 20 && !walked; ++pass) {
    clock.advance(pause);
    runner_.run_until([&] { return walked; }, 200ms);
  }
  EXPECT_TRUE(walked);
}

TEST_F(ChipClocksTest, AStepThePllCannotMakeEndsTheWalkAtThatChip) {
  {
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->core_clk[0] = {{50.0F, 60.0F}, {50.0F, 40.0F}, {50.0F, 60.0F}};
  }
  auto boards = attach_boards(runner_, *ctrl_, {0});
  const auto walked = runner_.run(set_chip_clks(ctrl_));
  ASSERT_FALSE(walked);
  EXPECT_EQ(fmt::format("{}", walked.error()), "Bad clk: 45");
  runner_.poll();
  // Pass 1 sends all three chips at 50, chip 0 moves to 55, and the walk stops at chip 1, so chip
  // 2 is never raised.
  EXPECT_EQ(chip_steps(*boards[0]), (std::vector<std::string>{"0@50", "1@50", "2@50", "0@55"}));
  EXPECT_EQ(board_record(0)[2].current, 50.0F);
}

TEST_F(ChipClocksTest, AResetRecordsEveryChipAt50AndKeepsTheTargets) {
  {
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->core_clk[1][0].current = std::nullopt;
  }
  runner_.run(reset_chip_clks(ctrl_));
  const auto hw = **ctrl_->data->hw_config.try_read();
  EXPECT_EQ(hw.core_clk[0][1], (Clocks{50.0F, 60.0F}));
  EXPECT_EQ(hw.core_clk[1][0], (Clocks{50.0F, 55.0F}));
}

} // namespace
} // namespace kestrom::controller::test
