/*
 * Drives change_baud_rate and set_m4_settings against simulated devices. A fake board records the
 * commands and frames it receives. A simulated serial line records the settings text written to
 * the co-processor. SetUp places an M4 buffer bridge, built on the simulated platform, into the
 * controller's slot; without it only a log line remains, as the last test shows. The checks fix
 * the order: the board is told the new rate and synchronised, and only once that answer is in does
 * the UART get its baud rate, bit width and return size.
 */
#include "kestrom/controller/baud_rate.hpp"

#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "controller_support.hpp"
#include "platform_sim/devices.hpp"
#include "sim/log_capture.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::controller::test {
namespace {

using Frame = std::vector<std::uint8_t>;
using Writes = std::vector<std::string>;

class BaudRateTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The bridge is built on the blocking executor; value() throws if it could not be created.
    auto bridge = runner_.run(m4_buffers::M4Buffers::create(devices_->platform(), runner_.blocking()));
    auto slot = ctrl_->m4_buffs->try_write();
    (*slot)->emplace(std::move(bridge.value()));
  }

  sim::ScratchRoot root_;
  // The scaled clock lives for the whole fixture, before the runner and the devices.
  const common::ScaledClock scaled_{50};
  Runner runner_;
  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  // Both devices are registered before ctrl_ is built, which comes after them in declaration
  // order.
  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_ = devices_->add_rpmsg_sdb("/dev/rpmsg-sdb");
  std::shared_ptr<platform_sim::SimSerialLine> tty_ = devices_->add_serial_line("/dev/ttyRPMSG0");
  std::shared_ptr<MinerController> ctrl_ = make_controller(runner_, make_store());
  sim::LogCapture log_{"kestrom::controller"};
};

TEST_F(BaudRateTest, TheChainMovesFirstThenTheUartFollows) {
  auto fake = attach_boards(runner_, *ctrl_, {1}).front();
  runner_.run(change_baud_rate(ctrl_, 1));
  runner_.poll();
  // Only the second command (the rate change) and the third (the synchronisation) are inspected
  // here.
  ASSERT_EQ(fake->commands.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<HashboardCmd::Synchronize>(fake->commands[2].cmd));
  const Frame misc{0x55, 0xAA, 0x51, 0x09, 0x00, 0x18, 0xB0, 0x00, 0xC1, 0x00, 0x14};
  // One write batch holding one frame went to the chain.
  EXPECT_EQ(fake->writes(), std::vector<std::vector<Frame>>{{misc}});
  const auto &change = std::get<HashboardCmd::SetUartBaudRate>(fake->commands[1].cmd);
  EXPECT_EQ(change.cmd.frame, (Frame{0x55, 0xAA, 0x51, 0x09, 0x00, 0x28, 0x11, 0x30, 0x00, 0x00, 0x1E}));
  EXPECT_EQ(change.baud, 3125000u);
  // The slot is printed with two digits, and the three settings always go in this order.
  EXPECT_EQ(tty_->writes(), (Writes{"baudrate01value3125000", "bitwidth01value8", "returnsize01value11"}));
  EXPECT_EQ(log_.texts(spdlog::level::info), std::vector<std::string>{"Setting m4 settings to 3125000, 8, 11"});
}

// A board task held off (a loaded host) has not yet sent the rate-change frame when the pause ends:
// the UART must not move before the frame has gone out.
TEST_F(BaudRateTest, TheUartWaitsForTheBoardToSendTheRateChange) {
  auto fake = attach_boards(runner_, *ctrl_, {0}).front();
  // The board never answers a synchronisation on its own; the test answers it by hand below.
  fake->answer = SyncAnswer::Never;
  bool changed = false;
  runner_.spawn("change", [&]() -> asio::awaitable<void> {
    co_await change_baud_rate(ctrl_, 0);
    changed = true;
  });
  ASSERT_TRUE(runner_.run_until([&] { return !fake->unanswered.empty(); }));
  // Four whole pauses pass, showing that elapsed time alone does not move the UART.
  runner_.run_for(platform::scaled(BAUD_CHANGE_PAUSE) * 4);
  EXPECT_TRUE(tty_->writes().empty());
  ASSERT_EQ(fake->unanswered.size(), 1u);

  (void)fake->unanswered.front().try_send(0);
  ASSERT_TRUE(runner_.run_until([&] { return changed; }));
  EXPECT_EQ(tty_->writes(), (Writes{"baudrate00value3125000", "bitwidth00value8", "returnsize00value11"}));
}

TEST_F(BaudRateTest, AnotherConfiguredRateIsIgnoredWithAnError) {
  {
    // The block ends the write lock before the change runs.
    auto hw = ctrl_->data->hw_config.try_write();
    (*hw)->uart_baudrate = 1000000;
  }
  attach_boards(runner_, *ctrl_, {0});
  runner_.run(change_baud_rate(ctrl_, 0));
  EXPECT_EQ(
      log_.texts(spdlog::level::err),
      std::vector<std::string>{"uart_baudrate 1000000 ignored: the chips run at 3125000 after the baud-rate change"});
  EXPECT_EQ(tty_->writes().front(), "baudrate00value3125000");
}

TEST_F(BaudRateTest, EverySettingIsSentWhateverTheOneBeforeMet) {
  // A return size of 20 is outside 4-16 and is only logged, while the baud rate and bit width
  // before it are still written.
  runner_.run(set_m4_settings(ctrl_, 2, 115200, 9, 20));
  EXPECT_EQ(tty_->writes(), (Writes{"baudrate02value115200", "bitwidth02value9"}));
  EXPECT_EQ(log_.texts(spdlog::level::err),
            std::vector<std::string>{"m4_buffs.set_returnsize(20) -> return size is out of range 4-16 bytes"});

  // With every write failing, each of the three settings logs its own error: 1 earlier plus 3 here
  // makes 4.
  tty_->fail_writes(std::make_error_code(std::errc::broken_pipe));
  runner_.run(set_m4_settings(ctrl_, 0, 115200, 8, 11));
  EXPECT_EQ(log_.texts(spdlog::level::err).size(), 4u);
}

TEST_F(BaudRateTest, WithoutABridgeOnlyTheLineIsLogged) {
  {
    // Emptying the slot leaves the controller without a bridge.
    auto slot = ctrl_->m4_buffs->try_write();
    (*slot)->reset();
  }
  runner_.run(set_m4_settings(ctrl_, 0, 115200, 8, 9));
  EXPECT_EQ(log_.texts(spdlog::level::info), std::vector<std::string>{"Setting m4 settings to 115200, 8, 9"});
  // The info line is the only record, so a missing bridge logs no error.
  EXPECT_EQ(log_.records().size(), 1u);
  EXPECT_TRUE(tty_->writes().empty());
}

} // namespace
} // namespace kestrom::controller::test
