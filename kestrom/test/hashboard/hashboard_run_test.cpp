/*
 * Drives hashboard_run, the per-board task that takes HashboardCmd messages from a channel and
 * acts on them. TaskRig wires the task to a simulated reset line, a FakeSerial that counts its
 * hooks, a command channel and a UART job channel, whose receiving end the test holds. Tests can
 * then see what the task forwards to the UART job task, the board record it writes to the store,
 * and the log. The last test runs against real memory rings and a timer-driven co-processor to
 * check that shutdown still ends a UART job task caught in a long flush.
 */
#include "kestrom/hashboard/hashboard_run.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_support.hpp"
#include "common/clock.hpp"
#include "platform/path.hpp"
#include "platform_sim/gpio.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::hashboard {
namespace {

using namespace board_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using types::UartData;
using C = HashboardCmd;
using Returns = std::vector<UartData>;

// A global register read at address 0, used wherever the read's contents do not matter.
UartData read_cmd() { return UartData::create(types::ChipCmd::GREAD, 0, 0x00, {}); }

// One board's task over a simulated reset line, a serial variant that counts, and a UART job
// channel whose receiving end the test holds.
struct TaskRig {
  TaskRig() {
    hb_.reset_line = std::move(*chip_->open()->request_line({0, platform::LineDirection::Output, 1, "hb1_nreset"}));
    hb_.serial = std::make_unique<FakeSerial>(4, calls_);
    auto [tx, rx] = common::unbounded_channel<HashboardCmd>();
    commands_.emplace(std::move(tx));
    hb_.cmd_rx.emplace(std::move(rx));
    auto [job_tx, job_rx] = uart_job_channel();
    hb_.uart_tx.emplace(std::move(job_tx));
    job_.emplace(std::move(job_rx));
  }

  // A started task that never ended gets a Shutdown and is waited for, so the task never outlives
  // the rig it points into.
  ~TaskRig() {
    if (started_ && !ended_) {
      send({C::Shutdown{}});
      EXPECT_TRUE(wait_end());
    }
  }

  void start(float hash_factor = BM1362_HASH_FACTOR) {
    started_ = true;
    runner_.spawn("board", [this, hash_factor]() -> asio::awaitable<void> {
      result_.emplace(co_await hashboard_run(hb_, hash_factor));
      ended_ = true;
    });
    // The millisecond lets the spawned task start and reach its command loop before the test sends
    // anything.
    runner_.run_for(1ms);
  }

  void send(HashboardCmd cmd) { ASSERT_TRUE(commands_->try_send(std::move(cmd))); }

  bool wait_end() {
    return runner_.run_until([this] { return ended_; });
  }

  // A stand-in for the UART job task that answers every flush with success.
  void serve_flushes() {
    runner_.spawn("uart job stand-in", [this]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await job_->recv();
        if (!got) {
          co_return;
        }
        if (auto *flush = std::get_if<UartJobCmd::FlushTx>(&got->cmd)) {
          (void)flush->done.try_send(FlushResult());
          ++flushes_;
        }
      }
    });
  }

  std::vector<UartJobCmd> job_messages() {
    // Runs 5 ms first so the task can forward what it has queued, then drains the receiver without
    // waiting.
    runner_.run_for(5ms);
    std::vector<UartJobCmd> all;
    while (auto got = job_->try_recv()) {
      all.push_back(std::move(*got));
    }
    return all;
  }

  // Empty when the board's slot in the store holds no record.
  std::optional<miner_utils::data::BoardStats> record() { return (**store_->boards.try_read())[BOARD]; }

  // The declaration order matters: rings_ takes runner_'s executor, and hb_ takes store_, both
  // rings and runner_, so each must be built before the members that use it.
  Runner runner_;
  std::shared_ptr<miner_utils::data::MinerData> store_ = make_store();
  MemoryRings rings_{runner_.io().get_executor()};
  std::shared_ptr<platform_sim::SimGpioChip> chip_ = std::make_shared<platform_sim::SimGpioChip>(4);
  std::shared_ptr<FakeSerial::Calls> calls_ = std::make_shared<FakeSerial::Calls>();
  Hashboard hb_{BOARD, store_, rings_.tx, rings_.rx, runner_.blocking()};
  std::optional<HashboardSender> commands_;
  std::optional<UartJobReceiver> job_;
  std::optional<std::expected<void, miner_utils::api::HashboardError>> result_;
  bool started_ = false;
  bool ended_ = false;
  std::size_t flushes_ = 0; // answered by serve_flushes
};

// Each test gets a fresh rig; the table test below builds one rig per case as well.
class BoardTaskTest : public ::testing::Test, protected TaskRig {};

TEST_F(BoardTaskTest, WithoutACommandReceiverTheRecordIsWrittenAndTheTaskEnds) {
  // The task finds no command receiver, so it fails with RxMissing, yet it still writes the board
  // record first.
  hb_.cmd_rx.reset();
  start(BM1366_HASH_FACTOR);
  ASSERT_TRUE(wait_end());
  ASSERT_FALSE(*result_);
  EXPECT_EQ(fmt::format("{}", result_->error()), "hashboard1");
  EXPECT_EQ(debug(result_->error()), "RxMissing(\"hashboard1\")");
  const auto stats = record();
  ASSERT_TRUE(stats);
  // Four temperatures match the four sensors FakeSerial reports; the sensor task itself never
  // starts.
  EXPECT_EQ(stats->temps.size(), 4U);
  EXPECT_EQ(stats->chip_clocks.size(), 1U);
  EXPECT_EQ(stats->hash_factor, 894.0F);
  EXPECT_THAT(calls_->sensor, IsEmpty());
}

TEST_F(BoardTaskTest, ReadsWaitForOneReturnPerCountedChip) {
  struct Case {
    bool counted;
    std::uint32_t first, last;
    bool global;
    std::uint32_t expected;
  };
  // The expected count is last - first + 1 for a counted global read (0..9 gives 10), 1024 when
  // the chips are uncounted, and 1 for a read aimed at one chip.
  for (const auto &c : {Case{false, 0, 0, true, 1024}, Case{true, 0, 9, true, 10}, Case{true, 0, 0, true, 1},
                        Case{true, 0, 9, false, 1}}) {
    TaskRig rig;
    rig.hb_.chips_counted = c.counted;
    rig.hb_.first_chip = c.first;
    rig.hb_.last_chip = c.last;
    rig.start();
    auto [reply, replies] = common::channel<Returns>(1);
    if (c.global) {
      rig.send({C::GlobalReadReg{read_cmd(), reply}});
    } else {
      rig.send({C::ReadReg{read_cmd(), reply}});
    }
    // Waits until the read is forwarded, so job_messages only collects messages that have already
    // been sent.
    ASSERT_TRUE(rig.runner_.run_until([&rig] { return rig.job_->size() > 0; }));
    const auto sent = rig.job_messages();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(std::get<UartJobCmd::ReadCmd>(sent[0].cmd).expected, c.expected);
  }
}

TEST_F(BoardTaskTest, ABaudRateChangeIsKeptOnlyWhenItWasSentAndIsAlwaysFlushed) {
  sim::LogCapture log("hashboard1");
  serve_flushes();
  start();
  send({C::SetUartBaudRate{UartData::create(types::ChipCmd::GWRITE, 0, 0x28, {0x11, 0x30, 0, 0}), 3125000}});
  // The new rate is kept in both the board and its record only after the write has gone out and
  // the flush has been answered.
  ASSERT_TRUE(runner_.run_until([this] { return flushes_ == 1 && record()->baud == 3125000U; }));
  EXPECT_EQ(hb_.baud_rate, 3125000U);
  EXPECT_EQ(record()->baud, 3125000U);

  // Closing the job receiver makes the next write fail, so the old rate must be kept.
  job_.reset();
  send({C::SetUartBaudRate{UartData::create(types::ChipCmd::GWRITE, 0, 0x28, {}), 1000000}});
  EXPECT_TRUE(runner_.run_until([&log] { return log.texts(spdlog::level::warn).size() == 2; }));
  EXPECT_EQ(hb_.baud_rate, 3125000U);
  // The flush is tried even after the write failed, and each failure is logged as its own warning.
  EXPECT_THAT(log.texts(spdlog::level::warn), ElementsAre("update_baudrate() -> sending on a closed channel",
                                                          "flush_uart_tx() -> sending on a closed channel"));
}

TEST_F(BoardTaskTest, SynchronizeAnswersWhateverTheFlushDid) {
  sim::LogCapture log("hashboard1");
  // No UART job task is listening, so the flush inside Synchronize fails, yet the board index is
  // still sent back.
  job_.reset();
  start();
  auto [reply, replies] = common::channel<std::uint32_t>(1);
  send({C::Synchronize{std::move(reply)}});
  EXPECT_EQ(runner_.next(replies), BOARD);

  auto [gone, gone_rx] = common::channel<std::uint32_t>(1);
  send({C::Synchronize{std::move(gone)}});
  { auto dropped = std::move(gone_rx); }
  EXPECT_TRUE(runner_.run_until([&log] { return !log.texts(spdlog::level::err).empty(); }));
  EXPECT_THAT(log.texts(spdlog::level::err), ElementsAre("send Synchronize return -> sending on a closed channel"));
  // A reply that cannot be delivered is logged, and the task keeps running.
  EXPECT_FALSE(ended_);
}

TEST_F(BoardTaskTest, CommandsWithoutActionDoNothing) {
  sim::LogCapture log("hashboard1");
  start();
  auto first = std::make_shared<std::atomic<std::uint8_t>>(7);
  auto second = std::make_shared<std::atomic<std::uint8_t>>(8);
  send({C::UpdateStats{}});
  send({C::InitChipIds{3, 4}});
  send({C::StartUartJobThread{SendPtr{0x1234}, first, second}});
  EXPECT_THAT(job_messages(), IsEmpty());
  EXPECT_THAT(log.records(), IsEmpty());
  // A use count of 1 shows the task kept no copy of either atomic.
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

TEST_F(BoardTaskTest, ShutdownStopsTheUartJobTaskHoldsTheChipsInResetAndDropsWhatCameAfter) {
  sim::LogCapture log("hashboard1");
  start();
  // The pin is set high first, so the 0 checked below comes from the shutdown.
  send({C::ResetPin{1}});
  send({C::Shutdown{}});
  // Both commands queued after Shutdown are dropped: the write is never forwarded, and the read's
  // reply sender is destroyed.
  send({C::UartWriteCmds{{read_cmd()}}});
  auto [reply, replies] = common::channel<Returns>(1);
  send({C::ReadReg{read_cmd(), std::move(reply)}});
  ASSERT_TRUE(wait_end());
  EXPECT_TRUE(*result_);

  const auto sent = job_messages();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<UartJobCmd::Shutdown>(sent[0].cmd));
  // The join hook runs once, as part of the shutdown.
  EXPECT_EQ(calls_->joins, 1U);
  EXPECT_EQ(chip_->line(0).value, 0);
  // Shutdown removes the board's record from the store.
  EXPECT_FALSE(record());
  EXPECT_FALSE(replies.try_recv()) << "the queued read's requester sees its channel closed";
  EXPECT_THAT(log.texts(spdlog::level::warn), ElementsAre("Shutdown hashboard thread"));
}

// With every sender gone nothing can come any more: the task shuts the board down instead of
// spinning on the closed channel.
TEST_F(BoardTaskTest, AClosedCommandChannelShutsTheBoardDown) {
  start();
  // Dropping the only sender closes the command channel.
  commands_.reset();
  ASSERT_TRUE(wait_end());
  EXPECT_TRUE(*result_);
  EXPECT_EQ(chip_->line(0).value, 0);
  EXPECT_FALSE(record());
  EXPECT_EQ(calls_->joins, 1U);
}

TEST_F(BoardTaskTest, AFailedResetLineIsLoggedAndTheTaskGoesOn) {
  sim::LogCapture log("hashboard1");
  chip_->on_set(0, [](std::uint8_t) { return std::make_error_code(std::errc::io_error); });
  start();
  send({C::ResetPin{1}});
  EXPECT_TRUE(runner_.run_until([&log] { return !log.texts(spdlog::level::warn).empty(); }));
  EXPECT_THAT(log.texts(spdlog::level::warn),
              ElementsAre("set_reset(1) -> Ioctl to set line value failed: Input/output error"));
  EXPECT_FALSE(ended_);
}

TEST_F(BoardTaskTest, TheSensorAndHeartbeatStepsComeEveryPeriodFromThePeriodOn) {
  // A hundredfold scaled clock keeps the period short in real time; the checks below allow 2 to 4
  // calls in 3.5 periods.
  const common::ScaledClock scaled(100);
  const auto period = platform::scaled(PERIODIC_STEP);
  const auto begin = common::Clock::now();
  start();
  runner_.run_for(period * 7 / 2);
  for (const auto &calls : {calls_->sensor, calls_->heartbeat}) {
    ASSERT_GE(calls.size(), 2U);
    EXPECT_LE(calls.size(), 4U);
    // The first call may come up to 2 ms before a full period has passed, but no earlier.
    EXPECT_GE(calls.front() - begin, period - 2ms);
  }
}

// A deep transmit ring at 115200 baud drains for minutes. The board's flush gives up long before,
// and its shutdown must still end the UART job task that is emptying the ring: right after the
// board has ended the run unmaps the rings (here: frees their memory), and a task still polling
// them would read freed memory.
TEST(BoardShutdownTest, EndsTheUartJobTaskInTheMiddleOfASlowFlush) {
  // The manual clock moves only when the loop below advances it, so the flush limit is reached in
  // steps of exactly 1 ms.
  const common::ManualClock clock;
  sim::LogCapture log("hashboard1");
  Runner runner;
  auto rings = std::make_unique<MemoryRings>(runner.io().get_executor());
  auto store = make_store();
  Hashboard hb{BOARD, store, rings->tx, rings->rx, runner.blocking()};
  auto [commands, commands_rx] = common::unbounded_channel<HashboardCmd>();
  hb.cmd_rx.emplace(std::move(commands_rx));
  runner.run(start_uart_job_thread(hb, UartChipFamily::Bm1366, miner_utils::lib::miner_channel().first));

  // The co-processor sends one of 30000 waiting frames every millisecond.
  std::atomic_ref(rings->word(m4_buffers::TX_WR)).store(30000);
  common::Timer coprocessor(runner.io());
  bool draining = true;
  // Each firing sends one frame and arms the timer again, until the test stops it or the wait is
  // cancelled.
  std::function<void(boost::system::error_code)> send_one = [&](boost::system::error_code ec) {
    if (ec || !draining) {
      return;
    }
    std::atomic_ref(rings->word(m4_buffers::TX_RD)).fetch_add(1);
    coprocessor.expires_after(1ms);
    coprocessor.async_wait(send_one);
  };
  send_one({});

  bool ended = false;
  runner.spawn("hashboard run", [&]() -> asio::awaitable<void> {
    (void)co_await hashboard_run(hb, BM1366_HASH_FACTOR);
    ended = true;
  });
  auto [reply, replies] = common::channel<std::uint32_t>(1);
  // Synchronize is queued ahead of Shutdown, so its reply comes only after the board's flush has
  // given up.
  ASSERT_TRUE(commands.try_send({C::Synchronize{std::move(reply)}}));
  ASSERT_TRUE(commands.try_send({C::Shutdown{}}));
  // Time moves a millisecond at a time, and the co-processor sends a frame in each.
  std::optional<std::uint32_t> synchronized;
  // Stops at TX_FLUSH_LIMIT plus one second, so a flush that never gives up fails the check
  // instead of looping forever.
  for (auto waited = 0ms; !synchronized && waited < TX_FLUSH_LIMIT + 1s; waited += 1ms) {
    clock.advance(1ms);
    while (runner.poll() > 0) {
    }
    if (auto got = replies.try_recv()) {
      synchronized = *got;
    }
  }
  EXPECT_EQ(synchronized, BOARD) << "the flush gave up";
  ASSERT_TRUE(runner.run_until([&ended] { return ended; }));
  // The co-processor is stopped only after the board has ended, so the ring is still draining
  // while the shutdown runs.
  draining = false;
  coprocessor.cancel();
  // A read index below 30000 shows the flush gave up before the ring was empty.
  EXPECT_LT(std::atomic_ref(rings->word(m4_buffers::TX_RD)).load(), 30000U) << "the ring was still draining";

  // Freeing the rings means that any UART job task still polling them would touch freed memory
  // within the 50 ms run that follows.
  rings.reset();
  runner.run_for(50ms);
  EXPECT_THAT(log.texts(spdlog::level::err), IsEmpty()) << "the UART job task ended with its board";
}

} // namespace
} // namespace kestrom::hashboard
