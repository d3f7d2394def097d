// A board's chain misbehaving on the simulated machine: silent, answering late, answering more
// often than it has chips, or holding a single chip.

#include <chrono>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../hashboard/board_support.hpp"
#include "kestrom/hashboard/hashboard_run.hpp"
#include "kestrom/hashboard/serial/bc.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "platform/path.hpp"
#include "platform_sim/devices.hpp"
#include "sim/log_capture.hpp"
#include "sim/machine.hpp"
#include "sim/scratch_root.hpp"

namespace kestrom::hashboard {
namespace {

using namespace board_test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using types::ChipCmd;
using types::UartData;
using Returns = std::vector<UartData>;

class ChainFaultTest : public ::testing::Test {
protected:
  // At the real scale: the simulated chips' returns, slow on a loaded machine, have to arrive
  // within the read deadlines.
  void TearDown() override {
    board_.reset();
    m4_.reset();
    machine_.reset();
  }

  // A BC board in slot 0 whose chain has `chips` chips and `faults`, at 115200 baud, return size
  // 11, before its UART job task starts.
  void start(unsigned chips, sim::chain::Faults faults) {
    sim::MachineSetup setup;
    setup.wired = false;
    setup.slots[0] = sim::BoardSetup{sim::BoardKind::BC, sim::chain::ChipFamily::Bm1366, chips, faults};
    machine_.emplace(setup);
    platform_ = machine_->platform();
    m4_.emplace(std::move(*run(m4_buffers::M4Buffers::create(platform_, runner_.blocking()))));
    ASSERT_TRUE(run(m4_->init_buffers()));
    ASSERT_TRUE(run(m4_->set_baudrate(0, 115200)));
    ASSERT_TRUE(run(m4_->set_bitwidth(0, 8)));
    ASSERT_TRUE(run(m4_->set_returnsize(0, 11)));
    // The co-processor takes its settings in its own time, restarting the UART for each.
    runner_.run_for(std::chrono::milliseconds(300));
    auto built = run(serial::bc::new_hashboard_bc(HASHBOARD_SLOTS[0], store_, *m4_, platform_, runner_.blocking()));
    ASSERT_TRUE(built);
    board_.emplace(std::move(*built));
  }

  void start_uart_job() { run(start_uart_job_thread(*board_, UartChipFamily::Bm1366, miner_tx_)); }

  template <typename T> T run(boost::asio::awaitable<T> task) { return runner_.run(std::move(task)); }

  sim::ScratchRoot root_;
  Runner runner_;
  std::optional<sim::SimMachine> machine_;
  platform::Platform platform_;
  std::shared_ptr<miner_utils::data::MinerData> store_ = make_store();
  std::optional<m4_buffers::M4Buffers> m4_;
  std::optional<Hashboard> board_;
  miner_utils::lib::MinerSender miner_tx_ = miner_utils::lib::miner_channel().first;
  miner_utils::lib::MinerReceiver miner_rx_ = [this] {
    auto [tx, rx] = miner_utils::lib::miner_channel();
    miner_tx_ = std::move(tx);
    return std::move(rx);
  }();
};

TEST_F(ChainFaultTest, ASilentBoardIsNeitherDetectedNorCounted) {
  start(110, {.silent = true});
  const auto id = run(board_->run_uart_and_read_one(UartData::chip_id_query({}).frame));
  ASSERT_FALSE(id);
  EXPECT_EQ(fmt::format("{}", id.error()), "uart return timed out");
  start_uart_job();
  const auto counted = run(board_->init_chip_ids(0));
  ASSERT_FALSE(counted);
  EXPECT_EQ(fmt::format("{}", counted.error()), "uart return timed out");
  EXPECT_FALSE(board_->chips_counted);
}

// A one-chip chain answers the chip-id query once, which detection does not trust; counted, it
// is read with one expected return, answered as soon as it is there.
TEST_F(ChainFaultTest, AOneChipChainIsCountedAndReadWithoutWaitingForTheDeadline) {
  start(1, {});
  EXPECT_FALSE(run(board_->run_uart_and_read_one(UartData::chip_id_query({}).frame)));
  start_uart_job();
  ASSERT_EQ(run(board_->init_chip_ids(0)), 1U);
  EXPECT_EQ(board_->last_chip, 0U);

  sim::LogCapture log("hashboard0");
  auto [reply, replies] = common::channel<Returns>(1);
  ASSERT_TRUE(
      run(board_->send_read(UartData::create(ChipCmd::GREAD, 0, 0, {}), std::move(reply), board_->expected_returns())));
  const auto returns = runner_.next(replies);
  ASSERT_TRUE(returns);
  EXPECT_EQ(returns->size(), 1U);
  EXPECT_THAT(log.texts(spdlog::level::debug), Not(Contains(HasSubstr("outstanding"))));
}

// A return that comes after the read's deadline is no longer the read's: the read ends empty and
// the return goes on to the mining loop, where it is checked as a nonce.
TEST_F(ChainFaultTest, ALateReturnMissesItsReadAndGoesToTheMiningLoop) {
  // Late for the read's deadline as the simulated machine stretches it.
  const auto deadline = platform::stretched(READ_TIMEOUT, platform_sim::SLOWNESS);
  const auto delay = 3 * deadline;
  start(4, {.register_delay = delay});
  EXPECT_FALSE(run(board_->run_uart_and_read_one(UartData::chip_id_query({}).frame)));
  start_uart_job();
  runner_.run_for(delay); // the query's own late returns pass first
  while (miner_rx_.try_recv()) {
  }
  // Register 0x08 reads 0, unlike the chip id, so that its return is no repeat of the last nonce.
  auto [reply, replies] = common::channel<Returns>(1);
  ASSERT_TRUE(run(board_->send_read(UartData::create(ChipCmd::CREAD, 0, 0x08, {}), std::move(reply), 1)));
  const auto returns = runner_.next(replies, deadline + std::chrono::milliseconds(2000));
  ASSERT_TRUE(returns);
  EXPECT_THAT(*returns, IsEmpty());
  const auto late = runner_.next(miner_rx_, delay + std::chrono::milliseconds(2000));
  ASSERT_TRUE(late);
  const auto *solution = std::get_if<miner_utils::lib::Solution>(&*late);
  ASSERT_NE(solution, nullptr);
  EXPECT_EQ(solution->board, 0U);
}

TEST_F(ChainFaultTest, MoreReturnsThanChipAddressesAreRefused) {
  start(110, {.extra_returns = 30});
  start_uart_job();
  const auto counted = run(board_->init_chip_ids(0));
  ASSERT_FALSE(counted);
  EXPECT_EQ(fmt::format("{}", counted.error()), "140 chips answered but only 128 chip ids are free from chip id 0");
  EXPECT_EQ(machine_->chain(0)->address(0), 0) << "nothing was addressed";
}

} // namespace
} // namespace kestrom::hashboard
