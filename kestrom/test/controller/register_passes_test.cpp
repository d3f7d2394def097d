/*
 * Tests the two register passes that bring up a hashboard's chips, checking the exact frames each
 * pass writes and where it synchronises. board() attaches a fake board at a slot and gives that
 * slot the chip range first to last in hb_slots, which init2 walks one chip at a time. The fake
 * records each write as a list of frames and each command by its variant index. Each pass logs a
 * start line and an end line per slot, even when a synchronisation fails.
 */
#include "kestrom/controller/register_passes.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::controller::test {
namespace {

using Frame = std::vector<std::uint8_t>;
using Frames = std::vector<Frame>;

// This is the variant index of the synchronisation command in the fake's command list.
constexpr std::size_t SYNCHRONIZE = 11;

class RegisterPassesTest : public ::testing::Test {
protected:
  std::shared_ptr<FakeBoard> board(std::uint32_t slot, std::uint32_t first, std::uint32_t last) {
    auto boards = attach_boards(runner_, *ctrl_, {slot});
    auto slots = ctrl_->hb_slots->try_write();
    (**slots)[slot] = HbSlot{1, first, last};
    return boards.front();
  }

  Runner runner_;
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(RegisterPassesTest, FirstPassIsOneBroadcastPerWriteThenASynchronisation) {
  struct Case {
    ChainFamily family;
    std::vector<std::uint8_t> registers;
    Frame first;
  };
  const Case cases[] = {
      {ChainFamily::Bm1362, {0xA8, 0x18, 0x3C, 0x3C, 0x58}, {0x55, 0xAA, 0x51, 0x09, 0x00, 0xA8, 0, 0, 0, 0x02, 0x0B}},
      {ChainFamily::Bm1366,
       {0xA8, 0x18, 0x3C, 0x3C, 0x14, 0x54, 0x58},
       {0x55, 0xAA, 0x51, 0x09, 0x00, 0xA8, 0, 0x07, 0, 0, 0x03}},
  };
  for (const auto &c : cases) {
    // Each case attaches a fresh fake at slot 2, so writes are counted per case.
    auto fake = board(2, 0, 125);
    runner_.run(init1(ctrl_, 2, c.family));
    const auto writes = fake->writes();
    // There is one write per register, each a single frame: five for Bm1362 and seven for Bm1366.
    ASSERT_EQ(writes.size(), c.registers.size());
    for (std::size_t k = 0; k < writes.size(); ++k) {
      ASSERT_EQ(writes[k].size(), 1u);
      // Byte 2 is the same on every frame of this pass, and byte 5 is the register in the case's
      // list.
      EXPECT_EQ(writes[k][0][2], 0x51);
      EXPECT_EQ(writes[k][0][5], c.registers[k]);
    }
    EXPECT_EQ(writes[0][0], c.first);
    // The second write is the same for both families.
    EXPECT_EQ(writes[1][0], (Frame{0x55, 0xAA, 0x51, 0x09, 0x00, 0x18, 0xB0, 0x00, 0xC1, 0x00, 0x14}));
    EXPECT_EQ(fake->commands.back().cmd.index(), SYNCHRONIZE);
  }
  // Each run logs two lines, and there are two runs.
  EXPECT_EQ(log_.texts(spdlog::level::info), (std::vector<std::string>{"hb[2] -> init1", "hb[2] -> init1 completed",
                                                                       "hb[2] -> init1", "hb[2] -> init1 completed"}));
}

TEST_F(RegisterPassesTest, SecondPassWritesEveryChipOfTheRangeThenBroadcasts) {
  auto fake = board(0, 0, 125);
  runner_.run(init2(ctrl_, 0, ChainFamily::Bm1362));
  const auto writes = fake->writes();
  // Chips 0 to 125 each get one write, 126 in all, followed by two single-frame writes.
  ASSERT_EQ(writes.size(), 126u + 2u);
  for (std::uint32_t chip = 0; chip < 126; ++chip) {
    ASSERT_EQ(writes[chip].size(), 5u);
    for (const auto &frame : writes[chip]) {
      EXPECT_EQ(frame[2], 0x41);
      // Byte 4 is twice the chip index, so chip 1 gives 0x02 and chip 5 gives 0x0A.
      EXPECT_EQ(frame[4], chip * 2);
    }
  }
  EXPECT_EQ(writes[1], (Frames{{0x55, 0xAA, 0x41, 0x09, 0x02, 0xA8, 0x00, 0x00, 0x00, 0x02, 0x1C},
                               {0x55, 0xAA, 0x41, 0x09, 0x02, 0x18, 0xB0, 0x00, 0xC1, 0x00, 0x03},
                               {0x55, 0xAA, 0x41, 0x09, 0x02, 0x3C, 0x80, 0x00, 0x85, 0x40, 0x1B},
                               {0x55, 0xAA, 0x41, 0x09, 0x02, 0x3C, 0x80, 0x00, 0x80, 0x08, 0x12},
                               {0x55, 0xAA, 0x41, 0x09, 0x02, 0x3C, 0x80, 0x00, 0x82, 0xAA, 0x1A}}));
  EXPECT_EQ(writes[126], (Frames{{0x55, 0xAA, 0x51, 0x09, 0x00, 0x10, 0x00, 0x00, 0x12, 0xC9, 0x1E}}));
  EXPECT_EQ(writes[127], (Frames{{0x55, 0xAA, 0x51, 0x09, 0x00, 0xA4, 0x90, 0x00, 0xFF, 0xFF, 0x1C}}));
  // Synchronised before the walk, after it and at the end.
  ASSERT_EQ(fake->commands.size(), 128u + 3u);
  EXPECT_EQ(fake->commands[0].cmd.index(), SYNCHRONIZE);
  // Index 0 is the first synchronisation and 1 to 126 are the chip writes, so 127 is the
  // synchronisation after the walk; the two final writes at 128 and 129 put the last one at 130.
  EXPECT_EQ(fake->commands[127].cmd.index(), SYNCHRONIZE);
  EXPECT_EQ(fake->commands[130].cmd.index(), SYNCHRONIZE);
}

TEST_F(RegisterPassesTest, SecondPassOfABm1366Chain) {
  // The range covers one chip, chip 0.
  auto fake = board(1, 0, 0);
  runner_.run(init2(ctrl_, 1, ChainFamily::Bm1366));
  const auto writes = fake->writes();
  // One chip write, then the two final writes.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], (Frames{{0x55, 0xAA, 0x41, 0x09, 0x00, 0xA8, 0x00, 0x07, 0x01, 0xF0, 0x15},
                               {0x55, 0xAA, 0x41, 0x09, 0x00, 0x18, 0xF0, 0x00, 0xC1, 0x00, 0x0C},
                               {0x55, 0xAA, 0x41, 0x09, 0x00, 0x3C, 0x80, 0x00, 0x85, 0x40, 0x04},
                               {0x55, 0xAA, 0x41, 0x09, 0x00, 0x3C, 0x80, 0x00, 0x80, 0x20, 0x11},
                               {0x55, 0xAA, 0x41, 0x09, 0x00, 0x3C, 0x80, 0x00, 0x82, 0xAA, 0x05}}));
  EXPECT_EQ(writes[1], (Frames{{0x55, 0xAA, 0x51, 0x09, 0x00, 0x10, 0x00, 0x00, 0x15, 0x1C, 0x02}}));
}

TEST_F(RegisterPassesTest, SecondPassAddressesOnlyTheSlotsChips) {
  struct Case {
    const char *name;
    std::optional<HbSlot> slot; // none: the slot is inactive
    std::vector<std::uint8_t> addresses;
  };
  const Case cases[] = {
      {"one chip", HbSlot{1, 5, 5}, {0x0A}},
      {"last below first", HbSlot{1, 5, 4}, {}},
      {"inactive", std::nullopt, {}},
  };
  for (const auto &c : cases) {
    auto fake = board(0, 0, 0);
    {
      auto slots = ctrl_->hb_slots->try_write();
      (**slots)[0] = c.slot.value_or(HbSlot{});
    }
    runner_.run(init2(ctrl_, 0, ChainFamily::Bm1362));
    const auto writes = fake->writes();
    // The two final writes are sent whatever the range, even when no chip is selected.
    ASSERT_EQ(writes.size(), c.addresses.size() + 2) << c.name;
    for (std::size_t k = 0; k < c.addresses.size(); ++k) {
      EXPECT_EQ(writes[k][0][4], c.addresses[k]) << c.name;
    }
    // Every case synchronises three times, even with no chip to write.
    EXPECT_EQ(fake->count_of(SYNCHRONIZE), 3u) << c.name;
  }
  // A slot the lists lack: nothing to send, both lines all the same.
  runner_.run(init2(ctrl_, 9, ChainFamily::Bm1362));
  // The pass still logs its completion for that slot.
  EXPECT_EQ(log_.texts(spdlog::level::info).back(), "hb[9] -> init2 completed");
}

TEST_F(RegisterPassesTest, AFailedSynchronisationIsLoggedAndThePassGoesOn) {
  // This scaled clock lasts only for this test.
  const common::ScaledClock scaled(100);
  auto fake = board(0, 0, 1);
  fake->answer = SyncAnswer::Never;
  runner_.run(init1(ctrl_, 0, ChainFamily::Bm1362));
  // The synchronisation times out, yet the pass still completes.
  EXPECT_EQ(log_.texts(spdlog::level::warn),
            std::vector<std::string>{"hb[0] -> sync_hashboard() -> synchronizing with hashboard took too long"});
  EXPECT_EQ(log_.texts(spdlog::level::info).back(), "hb[0] -> init1 completed");

  // A board whose task is gone: every write is dropped after the first, and each synchronisation
  // fails at once.
  runner_.run(send_msg_to_hashboard(ctrl_, 0, HashboardCmd{HashboardCmd::Shutdown{}}));
  // Lets the board's task handle the shutdown before the next pass runs.
  runner_.poll();
  runner_.run(init2(ctrl_, 0, ChainFamily::Bm1362));
  const auto warnings = log_.texts(spdlog::level::warn);
  // This is the single warning from init1 plus one for each of init2's three synchronisations.
  ASSERT_EQ(warnings.size(), 4u);
  EXPECT_EQ(warnings[1], "hb[0] -> sync_hashboard() -> mpsc tx disconnected");
  EXPECT_EQ(log_.texts(spdlog::level::info).back(), "hb[0] -> init2 completed");
}

} // namespace
} // namespace kestrom::controller::test
