// Both ends of the co-processor bridge against each other on the simulated board: the daemon's
// bridge and UART job task, the firmware core in its own thread, and a BM1366 chain.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/select.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "kestrom/types/uart_data.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "platform_sim/devices.hpp"
#include "portwright_core/board.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/uart.hpp"
#include "sim/chain/chains.hpp"
#include "sim/coprocessor.hpp"
#include "sim/peripherals.hpp"
#include "sim/scratch_root.hpp"
#include "test_support/runner.hpp"

namespace sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestrom::hashboard::FlushResult;
using kestrom::hashboard::Frame;
using kestrom::hashboard::UartJobCmd;
using kestrom::types::ChipCmd;
using kestrom::types::UartData;
using m4_buffers::M4Buffers;
using m4_buffers::RingBuf;
using ::testing::ElementsAre;
using Returns = std::vector<UartData>;

enum class Wake { Records, Idle };

// A job of `header` with tag 0x08: its words last first, nonce zero.
Frame job_of(Header header) {
  std::fill(header.begin() + 76, header.end(), 0);
  std::vector<std::uint8_t> data;
  for (int word = 19; word >= 0; --word) {
    data.insert(data.end(), header.begin() + 4 * word, header.begin() + 4 * word + 4);
  }
  return UartData::create(ChipCmd::WORK, 0x08, 0x08, data).frame;
}

Header genesis_header() { return chain::BlockSolutions::bundled()->blocks().at(0).header; }

// Looks for `done` every millisecond, 20000 times at most (more than 20 s, as a loaded host runs
// the co-processor's thread late): counted, as a test may hold the clock still.
bool wait_until(const std::function<bool()> &done) {
  for (int look = 0; look < 20000 && !done(); ++look) {
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class BridgeTest : public ::testing::Test {
protected:
  // Takes records until `count` are in or `limit` has passed.
  std::vector<RingBuf::Record> records(RingBuf &rx, std::size_t count, std::chrono::milliseconds limit = 2s) {
    return runner_.run([&rx, count, limit]() -> asio::awaitable<std::vector<RingBuf::Record>> {
      std::vector<RingBuf::Record> all;
      const auto end = common::Clock::now() + limit;
      while (all.size() < count && common::Clock::now() < end) {
        auto got = co_await common::select(common::on<Wake::Records>(m4_buffers::records(rx)),
                                           common::on<Wake::Idle>(common::after(50ms)));
        if (got.is<Wake::Records>()) {
          auto &batch = got.get<Wake::Records>();
          all.insert(all.end(), batch.begin(), batch.end());
        }
      }
      co_return all;
    }());
  }

  void settings(M4Buffers &m4, std::uint32_t baud, std::uint32_t return_size, std::uint32_t board = 0) {
    ASSERT_TRUE(runner_.run(m4.set_baudrate(board, baud)).has_value());
    ASSERT_TRUE(runner_.run(m4.set_bitwidth(board, 8)).has_value());
    ASSERT_TRUE(runner_.run(m4.set_returnsize(board, return_size)).has_value());
    // The co-processor applies them in its own time; frames sent meanwhile meet a UART restarting.
    (void)wait_until([] { return portwright::host::pending_messages() == 0; });
    std::this_thread::sleep_for(5ms);
  }

  std::vector<std::array<std::uint8_t, 4>> two_jobs(bool held_past_due);

  Returns read_chip_ids(kestrom::hashboard::UartJobSender &job, std::uint32_t expected) {
    auto [reply, replies] = common::channel<Returns>(1);
    const Frame read_all = UartData::create(ChipCmd::GREAD, 0, 0x00, {}).frame;
    EXPECT_TRUE(job.try_send({UartJobCmd::ReadCmd{0x00, {read_all}, reply, expected}}).has_value());
    return runner_.next(replies).value_or(Returns{});
  }

  void write(kestrom::hashboard::UartJobSender &job, std::vector<Frame> frames) {
    ASSERT_TRUE(job.try_send({UartJobCmd::WriteCmds{std::move(frames)}}).has_value());
  }

  void flush(kestrom::hashboard::UartJobSender &job) {
    auto [done, flushed] = common::channel<FlushResult>(1);
    ASSERT_TRUE(job.try_send({UartJobCmd::FlushTx{done}}).has_value());
    const auto result = runner_.next(flushed);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->has_value());
  }

  std::shared_ptr<platform_sim::Devices> devices_ = platform_sim::Devices::create();
  std::shared_ptr<platform_sim::SimRpmsgSdb> sdb_ = devices_->add_rpmsg_sdb(m4_buffers::RPMSG_SDB_PATH);
  std::shared_ptr<platform_sim::SimSerialLine> tty_ = devices_->add_serial_line(m4_buffers::TTY_PATH);
  // The chains' clock thread plays the firmware's UARTs, so it stops before the firmware does.
  Coprocessor coprocessor_{sdb_, tty_};
  chain::Chains chains_{
      {chain::SlotSetup{chain::ChipFamily::Bm1366, 2}, chain::SlotSetup{chain::ChipFamily::Bm1366, 2}, std::nullopt}};
  test_support::Runner runner_;
};

TEST_F(BridgeTest, AGenesisJobComesBackAsASolutionThroughBothEndsOfTheBridge) {
  auto created = runner_.run(M4Buffers::create(devices_->platform(), runner_.blocking()));
  ASSERT_TRUE(created.has_value()) << debug(created.error());
  std::optional<M4Buffers> m4(std::move(*created));
  ASSERT_TRUE(runner_.run(m4->init_buffers()).has_value());

  // Chip detection: 9-byte returns, the chip-id query written and read directly.
  settings(*m4, 115200, 9);
  auto [tx, rx] = m4->board_rings(0);
  ASSERT_TRUE(tx.write_slot(UartData::chip_id_query({}).frame).has_value());
  const auto ids = records(rx, 2);
  ASSERT_GE(ids.size(), 2U);
  const auto id = UartData::from_read_return(ids[0]);
  ASSERT_TRUE(id.has_value());
  EXPECT_THAT(id->data, ElementsAre(0x13, 0x66, 0x00, 0x00));

  // Connecting: 11-byte returns, the board's UART job task, the chips counted and addressed.
  settings(*m4, 115200, 11);
  auto rx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(rx));
  auto tx_ring = std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(tx));
  auto [solutions, miner_rx] = miner_utils::lib::miner_channel();
  auto job =
      kestrom::hashboard::spawn_uart_job_thread(runner_.io().get_executor(), kestrom::hashboard::UartChipFamily::Bm1366,
                                                0, "hashboard0", rx_ring, tx_ring, solutions);
  EXPECT_EQ(read_chip_ids(job.sender, 1024).size(), 2U);
  const Frame inactive = UartData::create(ChipCmd::GREMOVE, 0, 0, {}).frame;
  write(job.sender, {inactive, inactive, inactive});
  write(job.sender,
        {UartData::create(ChipCmd::GWCHIPADDR, 0, 0, {}).frame, UartData::create(ChipCmd::GWCHIPADDR, 1, 0, {}).frame});
  flush(job.sender);
  const auto chain = chains_.chain(0);
  EXPECT_EQ(read_chip_ids(job.sender, 2).size(), 2U);
  EXPECT_EQ(chain->address(1), 0x02);

  // The chain to 3,125,000 baud, then the co-processor's UART after it.
  const Frame fast = UartData::create(ChipCmd::GWRITE, 0, 0x28, {0x11, 0x30, 0x00, 0x00}).frame;
  ASSERT_TRUE(job.sender.try_send({UartJobCmd::UpdateBaudRate{fast, 3125000}}).has_value());
  flush(job.sender);
  EXPECT_EQ(chain->baud(), 3125000U);
  settings(*m4, 3125000, 11);
  const auto fast_ids = read_chip_ids(job.sender, 2);
  ASSERT_EQ(fast_ids.size(), 2U);
  EXPECT_EQ(fast_ids[1].chipid, 1) << "the second chip's address 0x02, shifted";

  // The genesis block's header as a job.
  auto header = genesis_header();
  write(job.sender, {job_of(header)});
  const auto msg = runner_.next(miner_rx);
  ASSERT_TRUE(msg.has_value());
  const auto *solution = std::get_if<miner_utils::lib::Solution>(&*msg);
  ASSERT_NE(solution, nullptr);
  EXPECT_EQ(solution->board, 0U);
  EXPECT_THAT(solution->nonce.data, ElementsAre(0x1D, 0xAC, 0x2B, 0x7C)); // nonce 2083236893
  EXPECT_EQ(solution->nonce.addr, 0x08);
  EXPECT_EQ(solution->nonce.version, 0);
  std::copy(solution->nonce.data.begin(), solution->nonce.data.end(), header.begin() + 76);
  EXPECT_TRUE(is_share(sha256d(header)));

  // Shutdown: the task ends before the rings go, then "stop" and the unmapping.
  ASSERT_TRUE(job.sender.try_send({UartJobCmd::Shutdown{}}).has_value());
  EXPECT_TRUE(runner_.run(job.end.wait(2s)));
  // Nothing may point into the buffers when they go: a live ring keeps them mapped.
  rx_ring.reset();
  tx_ring.reset();
  ASSERT_TRUE(runner_.run(m4->deinit_buffers()).has_value());
  EXPECT_THAT(sdb_->unmapped(), ElementsAre(6, 5, 4, 3, 2, 1, 0));
  EXPECT_EQ(tty_->writes().front(), "start");
  EXPECT_EQ(tty_->writes().back(), "stop");
  m4.reset();
  // The firmware hears of the unmapping on its next loop passes.
  (void)wait_until([&] { return coprocessor_.trace().find("treatSDBUnmapEvent unmap 0") != std::string::npos; });
  EXPECT_THAT(coprocessor_.trace(), ::testing::HasSubstr("treatSDBUnmapEvent unmap 0"));
  EXPECT_FALSE(coprocessor_.halted());
}

TEST_F(BridgeTest, AChainAnswersOnlyWhilePoweredAndOutOfResetAndAResetPulseClearsIt) {
  const ScratchRoot root;
  const Peripherals board = install_peripherals(*devices_);
  chains_.wire(board);
  auto created = runner_.run(M4Buffers::create(devices_->platform(), runner_.blocking()));
  ASSERT_TRUE(created.has_value()) << debug(created.error());
  std::optional<M4Buffers> m4(std::move(*created));
  ASSERT_TRUE(runner_.run(m4->init_buffers()).has_value());
  settings(*m4, 115200, 11);
  auto [tx, rx] = m4->board_rings(0);
  const auto query = [&] {
    EXPECT_TRUE(tx.write_slot(UartData::create(ChipCmd::GREAD, 0, 0x00, {}).frame).has_value());
    return records(rx, 2, 300ms).size();
  };
  EXPECT_EQ(query(), 0U) << "no power";

  // The supply's enable line, gpiochip5 line 2, on at 0.
  const GpioPin power{board.gpio_chips.at(5), 2};
  const GpioPin &reset = board.slots[0].reset;
  ASSERT_TRUE(power.chip->request({power.offset, platform::LineDirection::Output, 0, "psu_reset"}).has_value());
  ASSERT_TRUE(reset.chip->request({reset.offset, platform::LineDirection::Output, 0, "hb0_nreset"}).has_value());
  EXPECT_EQ(query(), 0U) << "held in reset";

  ASSERT_TRUE(reset.chip->set(reset.offset, 1).has_value());
  EXPECT_EQ(query(), 2U);
  const Frame inactive = UartData::create(ChipCmd::GREMOVE, 0, 0, {}).frame;
  ASSERT_TRUE(tx.write_slot(inactive).has_value());
  ASSERT_TRUE(tx.write_slot(UartData::create(ChipCmd::GWCHIPADDR, 0, 0, {}).frame).has_value());
  ASSERT_TRUE(tx.write_slot(UartData::create(ChipCmd::GWCHIPADDR, 1, 0, {}).frame).has_value());
  EXPECT_EQ(query(), 2U);
  EXPECT_EQ(chains_.chain(0)->address(1), 0x02);

  ASSERT_TRUE(reset.chip->set(reset.offset, 0).has_value());
  ASSERT_TRUE(reset.chip->set(reset.offset, 1).has_value());
  EXPECT_EQ(query(), 2U);
  EXPECT_EQ(chains_.chain(0)->address(1), 0x00) << "the pulse reset the chips";
  ASSERT_TRUE(runner_.run(m4->deinit_buffers()).has_value());
}

// Two jobs on board 0, the second sent once the chain has heard the first; with `held_past_due`
// the lines' thread is held up (as a loaded host holds it) from before the first job's nonce falls
// due until the second job's frame is on the line. The chains' time stands still from the first
// job until the second is heard, so only the test moves the first nonce's due time past. Returns
// the nonces board 0 gets.
std::vector<std::array<std::uint8_t, 4>> BridgeTest::two_jobs(bool held_past_due) {
  // Shared with the slot's look, which the lines' thread may call after this returns.
  struct Hold {
    std::atomic<bool> armed{false};
    std::promise<void> held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  const auto hold = std::make_shared<Hold>();
  chains_.sense(1, [hold] {
    if (hold->armed.exchange(false)) {
      hold->held.set_value();
      hold->released.wait();
    }
    return chain::SlotState{};
  });
  auto created = runner_.run(M4Buffers::create(devices_->platform(), runner_.blocking()));
  EXPECT_TRUE(created.has_value());
  if (!created) {
    return {};
  }
  std::optional<M4Buffers> m4(std::move(*created));
  EXPECT_TRUE(runner_.run(m4->init_buffers()).has_value());
  settings(*m4, 115200, 11, 0);
  settings(*m4, 115200, 11, 1);
  // The rings go before the buffers do.
  std::vector<std::array<std::uint8_t, 4>> nonces;
  {
    auto [tx, rx] = m4->board_rings(0);
    auto [tx1, rx1] = m4->board_rings(1);
    const auto chain = chains_.chain(0);
    std::optional<common::ManualClock> clock(std::in_place);
    EXPECT_TRUE(tx.write_slot(job_of(genesis_header())).has_value());
    EXPECT_TRUE(wait_until([&] { return chain->current_job() == 1; }));
    if (held_past_due) {
      // Any frame to board 1: its slot's look holds the thread.
      auto held = hold->held.get_future();
      hold->armed = true;
      EXPECT_TRUE(tx1.write_slot(UartData::chip_id_query({}).frame).has_value());
      EXPECT_EQ(held.wait_for(2s), std::future_status::ready);
      // The genesis nonce falls due about 0.7 s after its job, at the chips' first clock (50 MHz).
      clock->advance(900ms);
    }
    EXPECT_TRUE(tx.write_slot(job_of(Header{})).has_value());
    const portwright::host::FakeUart uart(portwright::core::BOARDS[0].uart);
    EXPECT_TRUE(wait_until([&] { return uart.transmitting() || chain->current_job() == 2; }));
    hold->release.set_value();
    EXPECT_TRUE(wait_until([&] { return chain->current_job() == 2; }));
    clock.reset(); // a nonce of the first job that is still pending is now abandoned
    for (const auto &record : records(rx, 1, 1500ms)) {
      nonces.push_back({record[2], record[3], record[4], record[5]});
    }
  }
  EXPECT_TRUE(runner_.run(m4->deinit_buffers()).has_value());
  return nonces;
}

TEST_F(BridgeTest, ANonceDueBeforeTheNextJobComesBackThoughTheLinesWereHeldUpPastIt) {
  const std::array<std::uint8_t, 4> genesis_nonce{0x1D, 0xAC, 0x2B, 0x7C};
  EXPECT_THAT(two_jobs(true), ElementsAre(genesis_nonce));
}

TEST_F(BridgeTest, AJobReplacedBeforeItsNonceFallsDueGivesNone) { EXPECT_THAT(two_jobs(false), ::testing::IsEmpty()); }

// The machine torn down while the firmware waits for a transmission that no line will complete
// (the chains are gone): the co-processor's thread still ends.
TEST(CoprocessorTest, ATeardownEndsAWaitForATransmissionNoLineCompletes) {
  auto devices = platform_sim::Devices::create();
  auto sdb = devices->add_rpmsg_sdb(m4_buffers::RPMSG_SDB_PATH);
  auto tty = devices->add_serial_line(m4_buffers::TTY_PATH);
  auto coprocessor = std::make_unique<Coprocessor>(sdb, tty);
  test_support::Runner runner;
  auto m4 = runner.run(M4Buffers::create(devices->platform(), runner.blocking()));
  ASSERT_TRUE(m4.has_value());
  ASSERT_TRUE(runner.run(m4->init_buffers()).has_value());
  ASSERT_TRUE(runner.run(m4->set_baudrate(0, 115200)).has_value());
  const portwright::host::FakeUart uart(portwright::core::BOARDS[0].uart);
  auto [tx, rx] = m4->board_rings(0);
  ASSERT_TRUE(tx.write_slot(UartData::chip_id_query({}).frame).has_value());
  ASSERT_TRUE(wait_until([&] { return uart.transmitting(); }));
  // A restart of the UART waits for the frame to leave.
  ASSERT_TRUE(runner.run(m4->set_baudrate(0, 3125000)).has_value());
  auto ended = std::async(std::launch::async, [&] { coprocessor.reset(); });
  EXPECT_EQ(ended.wait_for(5s), std::future_status::ready);
}

} // namespace
} // namespace sim
