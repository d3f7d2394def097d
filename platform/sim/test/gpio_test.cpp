/*
 * Tests the simulated GPIO chip through the platform GpioChip interface. Each test requests lines
 * through an opened handle, then reads the chip's recorded per-line state straight from the shared
 * SimGpioChip: requested flag, consumer, direction, current value and a timestamped history of
 * driven levels. The tests cover busy lines, out-of-range offsets, consumer truncation, ordered
 * history, inputs refusing writes, and set hooks that can fail a write.
 */
#include "platform_sim/gpio.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Error;
using platform::LineDirection;

class SimGpioTest : public ::testing::Test {
protected:
  std::shared_ptr<platform_sim::SimGpioChip> chip_ = std::make_shared<platform_sim::SimGpioChip>(16);
  // Members are initialised in declaration order, so chip_ already exists when this opens it.
  std::unique_ptr<platform::GpioChip> handle_ = chip_->open();
};

TEST_F(SimGpioTest, RequestsCarryLabelDirectionAndDefault) {
  EXPECT_EQ(handle_->line_count(), 16u);
  auto reset = handle_->request_line({12, LineDirection::Output, 0, "hb0_nreset"});
  ASSERT_TRUE(reset);
  // The input level is set before the request, so the line reads 1 as soon as it is requested.
  chip_->set_input(15, 1);
  auto detect = handle_->request_line({15, LineDirection::Input, 0, "hb0_board_detect"});
  ASSERT_TRUE(detect);

  const auto state = chip_->line(12);
  EXPECT_TRUE(state.requested);
  EXPECT_EQ(state.consumer, "hb0_nreset");
  EXPECT_EQ(state.direction, LineDirection::Output);
  // For an output, the request's default value counts as the first history entry, while the input
  // line at 15 gets none.
  ASSERT_EQ(state.history.size(), 1u);
  EXPECT_EQ(state.history[0].value, 0);
  EXPECT_EQ((*detect)->get_value().value(), 1);
  EXPECT_EQ(chip_->line(15).consumer, "hb0_board_detect");
  EXPECT_TRUE(chip_->line(15).history.empty());
}

TEST_F(SimGpioTest, AHeldLineIsBusyUntilItsHandleIsGone) {
  auto first = handle_->request_line({4, LineDirection::Output, 1, "psu_reset"});
  ASSERT_TRUE(first);
  // Another opening of the same chip, as a second constructor would make.
  auto again = chip_->open()->request_line({4, LineDirection::Output, 1, "psu_reset"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::GpioRequestLine);
  EXPECT_EQ(again.error().code, std::errc::device_or_resource_busy);

  // Destroying the line object releases it, so a new request with another direction succeeds.
  first->reset();
  EXPECT_FALSE(chip_->line(4).requested);
  EXPECT_TRUE(handle_->request_line({4, LineDirection::Input, 0, "psu_reset"}));
}

TEST_F(SimGpioTest, OffsetBeyondTheChipFailsBeforeAnyRequest) {
  auto line = handle_->request_line({16, LineDirection::Output, 0, "hb2_a1"});
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind, Error::Kind::GpioOffsetOutOfRange);
  EXPECT_EQ(line.error().offset, 16u);
  // Offset 16 equals line_count, so the range check rejects it before any request is made, and no
  // system code is attached.
  EXPECT_EQ(fmt::format("{}", line.error()), "Offset 16 is out of range");
}

TEST_F(SimGpioTest, LongLabelsAreCutAsTheKernelCutsThem) {
  ASSERT_TRUE(handle_->request_line({0, LineDirection::Input, 0, std::string(40, 'x')}));
  // The 40-character label comes back as 31 characters.
  EXPECT_EQ(chip_->line(0).consumer, std::string(31, 'x'));
}

TEST_F(SimGpioTest, LevelsDrivenAreKeptInOrderAndInputsRefuseThem) {
  auto reset = handle_->request_line({12, LineDirection::Output, 0, "hb0_nreset"});
  ASSERT_TRUE(reset);
  // The request's default 0 plus these five sets make six entries, and 7 is recorded as 1.
  for (std::uint8_t level : {1, 0, 1, 0, 7}) {
    ASSERT_TRUE((*reset)->set_value(level));
  }
  const auto history = chip_->line(12).history;
  std::vector<int> levels;
  for (std::size_t i = 0; i < history.size(); ++i) {
    levels.push_back(history[i].value);
    if (i > 0) {
      // Timestamps never go backwards between consecutive entries.
      EXPECT_GE(history[i].at, history[i - 1].at);
    }
  }
  EXPECT_EQ(levels, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ((*reset)->get_value().value(), 1);

  auto detect = handle_->request_line({15, LineDirection::Input, 0, "hb0_board_detect"});
  ASSERT_TRUE(detect);
  const auto refused = (*detect)->set_value(1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::operation_not_permitted);
}

TEST_F(SimGpioTest, AHookSeesEachLevelAndCanFailTheSet) {
  std::vector<int> seen;
  chip_->on_set(12, [&](std::uint8_t level) -> std::error_code {
    seen.push_back(level);
    // Only the second call fails, so the first set of 1 succeeds and the set of 0 fails.
    return seen.size() == 2 ? std::make_error_code(std::errc::io_error) : std::error_code{};
  });
  auto reset = handle_->request_line({12, LineDirection::Output, 0, "hb0_nreset"});
  ASSERT_TRUE(reset);
  ASSERT_TRUE((*reset)->set_value(1));
  const auto failed = (*reset)->set_value(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Error::Kind::GpioSetValues);
  EXPECT_EQ(fmt::format("{}", failed.error()), "Ioctl to set line value failed: Input/output error");
  // The hook also saw the level whose set it failed.
  EXPECT_EQ(seen, (std::vector<int>{1, 0}));
  EXPECT_EQ(chip_->line(12).value, 1); // the failed set left the level as it was
}

} // namespace
