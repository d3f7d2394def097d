#include "kestrom/hashboard/hashboard.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "board_support.hpp"
#include "common/clock.hpp"
#include "kestrom/hashboard/hashboard_run.hpp"
#include "platform/path.hpp"
#include "sim/log_capture.hpp"

namespace kestrom::hashboard {
namespace {

using namespace board_test;
using miner_utils::api::HashboardError;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::UartData;
using Frames = std::vector<Frame>;

constexpr std::uint32_t CHIPS = 4;

const controller::registers::ClkDividers DIVIDERS{1, 39, 2, 1, 25.0F};

UartData chip_return(std::uint8_t chip) {
  UartData ret;
  ret.chipid = chip;
  ret.data = {0x13, 0x62, 0x00, 0x00};
  return ret;
}

std::vector<UartData> returns(std::size_t count) {
  std::vector<UartData> all;
  for (std::size_t k = 0; k < count; ++k) {
    all.push_back(chip_return(static_cast<std::uint8_t>(k)));
  }
  return all;
}

std::vector<UartData> pll_writes() {
  return {UartData::create(types::ChipCmd::GWRITE, 0, 0x08, {0x40, 0x27, 1, 0x10})};
}

// A board handle over rings in memory, its UART job channel held by the test.
class HashboardOpsTest : public ::testing::Test {
protected:
  HashboardOpsTest() {
    auto slots = store_->boards.try_write();
    (**slots)[BOARD] = store_->init_board_stats(BOARD, CHIPS, 2, 514.0F);
  }

  // Gives the board a fresh UART job channel; the test holds its receiving end.
  void connect() {
    disconnect();
    auto [tx, rx] = uart_job_channel();
    hb_.uart_tx.emplace(std::move(tx));
    job_.emplace(std::move(rx));
  }

  // A stand-in for the UART job task: keeps every command, answers every read with `answer`
  // and every flush with `flushed`; a flush is dropped unanswered when `flushed` is empty.
  void serve(std::vector<UartData> answer, std::optional<FlushResult> flushed = FlushResult()) {
    runner_.spawn("uart job stand-in", [this, answer = std::move(answer), flushed]() -> asio::awaitable<void> {
      for (;;) {
        auto got = co_await job_->recv();
        if (!got) {
          co_return;
        }
        if (auto *read = std::get_if<UartJobCmd::ReadCmd>(&got->cmd)) {
          (void)read->reply.try_send(answer);
        } else if (auto *flush = std::get_if<UartJobCmd::FlushTx>(&got->cmd)) {
          if (!flushed) {
            continue; // dropped with its notification
          }
          (void)flush->done.try_send(*flushed);
        }
        served_.push_back(std::move(*got));
      }
    });
  }

  // Closes the channel and lets a stand-in see it closed.
  void disconnect() {
    hb_.uart_tx.reset();
    runner_.run_for(1ms);
  }

  // What the stand-in took, or what waits in the channel when nobody serves it.
  std::vector<UartJobCmd> taken() {
    std::vector<UartJobCmd> all = std::move(served_);
    served_.clear();
    while (auto got = job_->try_recv()) {
      all.push_back(std::move(*got));
    }
    return all;
  }

  miner_utils::data::BoardStats record() { return *(**store_->boards.try_read())[BOARD]; }

  template <typename T> T run(asio::awaitable<T> task) { return runner_.run(std::move(task)); }

  Runner runner_;
  std::shared_ptr<miner_utils::data::MinerData> store_ = make_store();
  MemoryRings rings_{runner_.io().get_executor()};
  Hashboard hb_{BOARD, store_, rings_.tx, rings_.rx, runner_.blocking()};
  std::optional<UartJobReceiver> job_;
  std::vector<UartJobCmd> served_;
};

Frames frames_of(const UartJobCmd &cmd) {
  if (const auto *write = std::get_if<UartJobCmd::WriteCmds>(&cmd.cmd)) {
    return write->frames;
  }
  return {};
}

TEST_F(HashboardOpsTest, WithoutAUartJobChannelNothingIsSentAndTheBaudIsStillRecorded) {
  EXPECT_TRUE(run(hb_.send_writes(pll_writes())));
  auto [reply, replies] = common::channel<std::vector<UartData>>(1);
  EXPECT_TRUE(run(hb_.send_read(UartData::create(types::ChipCmd::GREAD, 0, 0, {}), std::move(reply), 4)));
  EXPECT_FALSE(replies.try_recv()) << "the requester sees its reply channel closed";
  EXPECT_TRUE(run(hb_.send_uart_shutdown()));
  EXPECT_TRUE(run(hb_.flush_uart_tx()));
  EXPECT_TRUE(run(hb_.update_baudrate(UartData::create(types::ChipCmd::GWRITE, 0, 0x28, {0x11, 0x30, 0, 0}), 3125000)));
  EXPECT_EQ(record().baud, 3125000U);

  const auto read = run(hb_.read_all_chips(0x00));
  ASSERT_FALSE(read);
  EXPECT_EQ(fmt::format("{}", read.error()), "uart thread is missing");
  const auto ids = run(hb_.init_chip_ids(0));
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error(), OpError(HashboardError(HashboardError::Kind::SetChipIdsError, "Uart channel missing")));
}

TEST_F(HashboardOpsTest, OnceTheUartJobTaskHasEndedEverySendFailsAndTheBaudStays) {
  connect();
  job_.reset();
  const auto baud = run(hb_.update_baudrate(UartData::create(types::ChipCmd::GWRITE, 0, 0x28, {}), 3125000));
  ASSERT_FALSE(baud);
  EXPECT_EQ(fmt::format("{}", baud.error()), "sending on a closed channel");
  EXPECT_EQ(record().baud, 115200U);
  EXPECT_FALSE(run(hb_.send_writes(pll_writes())));
  EXPECT_FALSE(run(hb_.flush_uart_tx()));
  EXPECT_FALSE(run(hb_.send_uart_shutdown()));
}

TEST_F(HashboardOpsTest, InitChipIdsCountsRemovesThenAddressesTheChipsInOneMessage) {
  connect();
  serve(returns(10));
  ASSERT_EQ(run(hb_.init_chip_ids(0)), 10U);

  const auto sent = taken();
  ASSERT_EQ(sent.size(), 5U);
  const auto &read = std::get<UartJobCmd::ReadCmd>(sent[0].cmd);
  EXPECT_EQ(read.reg, 0x00);
  EXPECT_EQ(read.expected, 1024U);
  EXPECT_EQ(read.frames, (Frames{{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames_of(sent[i]), (Frames{{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}}));
  }
  const auto addresses = frames_of(sent[4]);
  ASSERT_EQ(addresses.size(), 10U);
  EXPECT_EQ(addresses[0], (Frame{0x55, 0xAA, 0x40, 0x05, 0x00, 0x00, 0x1C}));
  EXPECT_EQ(addresses[1], (Frame{0x55, 0xAA, 0x40, 0x05, 0x02, 0x00, 0x01}));
  EXPECT_EQ(addresses[9], (Frame{0x55, 0xAA, 0x40, 0x05, 0x12, 0x00, 0x12}));
  EXPECT_EQ(hb_.first_chip, 0U);
  EXPECT_EQ(hb_.last_chip, 9U);
  EXPECT_EQ(hb_.expected_returns(), 10U);
}

// A one-chip chain ends with last chip 0 and is counted all the same: a broadcast read then waits
// for one return, not for 1024 that never come.
TEST_F(HashboardOpsTest, AOneChipChainIsCounted) {
  EXPECT_EQ(hb_.expected_returns(), 1024U);
  connect();
  serve(returns(1));
  ASSERT_EQ(run(hb_.init_chip_ids(0)), 1U);
  EXPECT_EQ(hb_.last_chip, 0U);
  EXPECT_TRUE(hb_.chips_counted);
  EXPECT_EQ(hb_.expected_returns(), 1U);
}

TEST_F(HashboardOpsTest, ChipCountsBeyondTheChipAddressesAreRefusedBeforeAddressing) {
  struct Case {
    std::uint32_t first;
    std::size_t answered;
    bool accepted;
  };
  for (const auto &c :
       {Case{0, 128, true}, Case{0, 129, false}, Case{100, 28, true}, Case{100, 30, false}, Case{130, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << c.first << " + " << c.answered);
    hb_.chips_counted = false;
    connect();
    serve(returns(c.answered));
    const auto ids = run(hb_.init_chip_ids(c.first));
    disconnect();
    const auto sent = taken();
    if (c.accepted) {
      EXPECT_EQ(ids, c.answered);
      EXPECT_EQ(sent.size(), 5U);
      continue;
    }
    ASSERT_FALSE(ids);
    const auto *error = std::get_if<HashboardError>(&ids.error().cause);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, HashboardError::Kind::SetChipIdsError);
    EXPECT_THAT(error->text, HasSubstr(std::to_string(c.answered) + " chips answered"));
    EXPECT_EQ(sent.size(), 1U) << "only the count's read";
    EXPECT_FALSE(hb_.chips_counted);
  }
}

TEST_F(HashboardOpsTest, AnEmptyReplyIsATimeoutAndAClosedOneAMissingThread) {
  sim::LogCapture log("hashboard1");
  connect();
  serve({});
  const auto empty = run(hb_.init_chip_ids(0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(fmt::format("{}", empty.error()), "uart return timed out");
  EXPECT_THAT(log.texts(spdlog::level::debug), Contains("read cmd got: [] with len 0"));
  EXPECT_FALSE(hb_.chips_counted);

  connect(); // nobody serves: the reply sender goes with the receiver
  runner_.spawn("reader", [this]() -> asio::awaitable<void> { (void)co_await job_->recv(); });
  const auto dropped = run(hb_.read_all_chips(0x00));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(fmt::format("{}", dropped.error()), "uart thread is missing");
}

TEST_F(HashboardOpsTest, FlushEndsWithTheTasksAnswer) {
  const common::ManualClock clock;
  connect();
  serve({}, FlushResult());
  EXPECT_TRUE(run(hb_.flush_uart_tx()));

  connect();
  serve({}, FlushResult(std::unexpected(m4_buffers::M4BuffersError::Kind::TxTimeout)));
  const auto stalled = run(hb_.flush_uart_tx());
  ASSERT_FALSE(stalled);
  EXPECT_EQ(fmt::format("{}", stalled.error()), "tx buffer did not drain before the deadline");

  connect();
  serve({}, std::nullopt);
  const auto unanswered = run(hb_.flush_uart_tx());
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(fmt::format("{}", unanswered.error()), "uart thread is missing");

  // A task that never takes the flush (stuck on a full ring) does not hold the board for ever: it
  // waits the board's deadline, stretched on a slower machine.
  connect();
  hb_.slowness = 3;
  std::optional<std::expected<void, OpError>> untaken;
  runner_.spawn("flush", [&]() -> asio::awaitable<void> { untaken.emplace(co_await hb_.flush_uart_tx()); });
  while (runner_.poll() > 0) { // the deadline's timer armed
  }
  clock.advance(platform::stretched(FLUSH_DEADLINE, 3) - 1ms);
  EXPECT_FALSE(runner_.run_until([&] { return untaken.has_value(); }, 100ms)) << "gave up before the deadline";
  clock.advance(1ms);
  ASSERT_TRUE(runner_.run_until([&] { return untaken.has_value(); }));
  ASSERT_FALSE(*untaken);
  EXPECT_EQ(fmt::format("{}", untaken->error()), "tx buffer did not drain before the deadline");
}

// The flush's limits only guard against a dead co-processor: the simulator's divisor does not
// shorten them, a slower machine stretches them. A co-processor that takes its first slot late, as
// one on a loaded host may, still has the ring flushed; a dead one is given up at the stretched
// stall deadline.
TEST_F(HashboardOpsTest, AFlushWaitsForTheCoProcessorAsLongAsOnTheBoardOrLonger) {
  const common::ScaledClock scaled(20);
  const common::ManualClock clock;
  hb_.slowness = 2;
  run(start_uart_job_thread(hb_, UartChipFamily::Bm1366, miner_utils::lib::miner_channel().first));
  std::optional<std::expected<void, OpError>> flushed;
  const auto answered = [&] { return flushed.has_value(); };
  const auto flush_four_frames = [&] {
    std::atomic_ref(rings_.word(m4_buffers::TX_WR)).fetch_add(4);
    flushed.reset();
    runner_.spawn("flush", [&]() -> asio::awaitable<void> { flushed.emplace(co_await hb_.flush_uart_tx()); });
    while (runner_.poll() > 0) { // the task waits on the ring
    }
  };

  flush_four_frames();
  clock.advance(300ms); // twice the stall deadline divided by 20
  EXPECT_FALSE(runner_.run_until(answered, 100ms)) << "gave up before the co-processor took a slot";
  std::atomic_ref(rings_.word(m4_buffers::TX_RD)).store(rings_.word(m4_buffers::TX_WR));
  clock.advance(1ms);
  ASSERT_TRUE(runner_.run_until(answered));
  EXPECT_TRUE(*flushed);

  flush_four_frames();
  clock.advance(platform::stretched(TX_STALL_DEADLINE, 2) - 1ms);
  EXPECT_FALSE(runner_.run_until(answered, 100ms)) << "gave up before the stretched stall deadline";
  clock.advance(1ms);
  ASSERT_TRUE(runner_.run_until(answered));
  ASSERT_FALSE(*flushed);
  EXPECT_EQ(fmt::format("{}", flushed->error()), "tx buffer did not drain before the deadline");

  ASSERT_TRUE(run(hb_.send_uart_shutdown()));
  EXPECT_TRUE(run(hb_.uart_end->wait(1s)));
}

TEST_F(HashboardOpsTest, PllSettingsAreRecordedOnlyWhereTheRecordHasThem) {
  connect();
  run(hb_.send_chip_clk(2, pll_writes(), DIVIDERS));
  EXPECT_EQ(record().chip_clocks[2], DIVIDERS);
  EXPECT_EQ(record().chip_clocks[1], miner_utils::data::INITIAL_CHIP_CLOCK);

  run(hb_.send_chip_clk(CHIPS, pll_writes(), DIVIDERS));
  EXPECT_EQ(record().chip_clocks.size(), CHIPS);
  EXPECT_EQ(taken().size(), 2U) << "the frames go out either way";

  run(hb_.send_clks(pll_writes(), DIVIDERS));
  for (const auto &clock : record().chip_clocks) {
    EXPECT_EQ(clock, DIVIDERS);
  }

  (**store_->boards.try_write())[BOARD].reset();
  run(hb_.send_clks(pll_writes(), DIVIDERS));
  EXPECT_EQ(taken().size(), 2U);
  EXPECT_FALSE((**store_->boards.try_read())[BOARD].has_value());
}

TEST_F(HashboardOpsTest, AFailedPllWriteIsLoggedAndTheDividersRecordedAnyway) {
  sim::LogCapture log("hashboard1");
  connect();
  job_.reset();
  run(hb_.send_chip_clk(0, pll_writes(), DIVIDERS));
  EXPECT_EQ(record().chip_clocks[0], DIVIDERS);
  EXPECT_THAT(log.texts(spdlog::level::warn), ElementsAre("send_writes() -> sending on a closed channel"));
}

// A machine that declares itself slower than the board (the simulated one under ThreadSanitizer)
// waits longer for the chips' returns: in the read of one chip before the UART job task runs and in
// the task's reads. Returns that come once the board's deadline is over still count.
TEST_F(HashboardOpsTest, ASlowerMachineWaitsLongerForTheChipsReturns) {
  const common::ManualClock clock;
  hb_.slowness = 4;
  const auto answer = [&] {
    rings_.put(reg_return(0x00, 0x00, {0x13, 0x62, 0x00, 0x00}));
    rings_.put(reg_return(0x00, 0x08, {0x13, 0x62, 0x00, 0x00}));
    clock.advance(1ms); // the ring's poller looks
  };

  std::optional<std::expected<UartData, OpError>> one;
  runner_.spawn("read one", [&]() -> asio::awaitable<void> {
    auto got = co_await hb_.run_uart_and_read_one(UartData::chip_id_query({}).frame);
    one.emplace(std::move(got));
  });
  while (runner_.poll() > 0) { // the frame written, the settle's timer armed
  }
  clock.advance(platform::scaled(READ_ONE_SETTLE));
  // The read holds the receive ring while it waits for the returns, from its deadline's start on.
  ASSERT_TRUE(runner_.run_until([&] { return !rings_.rx->try_read(); }));
  while (runner_.poll() > 0) {
  }
  clock.advance(READ_ONE_DEADLINE);
  EXPECT_FALSE(runner_.run_until([&] { return one.has_value(); }, 100ms)) << "answered at the board's deadline";
  answer();
  ASSERT_TRUE(runner_.run_until([&] { return one.has_value(); }));
  EXPECT_TRUE(*one);

  run(start_uart_job_thread(hb_, UartChipFamily::Bm1366, miner_utils::lib::miner_channel().first));
  auto [reply, replies] = common::channel<std::vector<UartData>>(1);
  ASSERT_TRUE(run(hb_.send_read(UartData::create(types::ChipCmd::GREAD, 0, 0x00, {}), reply, 2)));
  std::optional<std::vector<UartData>> returns;
  const auto answered = [&] {
    if (auto got = replies.try_recv()) {
      returns = std::move(*got);
    }
    return returns.has_value();
  };
  while (runner_.poll() > 0) { // the task took the read and armed its deadline
  }
  clock.advance(READ_TIMEOUT);
  EXPECT_FALSE(runner_.run_until(answered, 100ms)) << "answered at the board's deadline";
  answer();
  ASSERT_TRUE(runner_.run_until(answered));
  EXPECT_EQ(returns->size(), 2U);
  ASSERT_TRUE(run(hb_.send_uart_shutdown()));
  EXPECT_TRUE(run(hb_.uart_end->wait(1s)));
}

// On a loaded host the simulated machine can pass a chain's answers some tens of ms apart: a
// settle divided by the simulator's clock must still wait for more than the first, which alone
// reads as a timeout.
TEST_F(HashboardOpsTest, AScaledSettleStillWaitsForAnswersThatComeApart) {
  const common::ScaledClock scaled{20};
  const common::ManualClock clock;
  std::optional<std::expected<UartData, OpError>> one;
  runner_.spawn("read one", [&]() -> asio::awaitable<void> {
    auto got = co_await hb_.run_uart_and_read_one(UartData::chip_id_query({}).frame);
    one.emplace(std::move(got));
  });
  while (runner_.poll() > 0) { // the frame written, the settle's timer armed
  }
  rings_.put(reg_return(0x00, 0x00, {0x13, 0x62, 0x00, 0x00}));
  clock.advance(40ms);
  EXPECT_FALSE(runner_.run_until([&] { return one.has_value(); }, 200ms)) << "the first answer taken alone";
  rings_.put(reg_return(0x00, 0x08, {0x13, 0x62, 0x00, 0x00}));
  clock.advance(READ_ONE_SETTLE_LEAST);
  ASSERT_TRUE(runner_.run_until([&] { return one.has_value(); }));
  EXPECT_TRUE(*one);
}

class ReadOneTest : public HashboardOpsTest {
protected:
  const common::ScaledClock scaled_{50};

  const Frame query_ = UartData::chip_id_query({}).frame;
};

TEST_F(ReadOneTest, TheFirstOfSeveralReturnsIsTheAnswer) {
  rings_.put(reg_return(0x00, 0x00, {0x13, 0x62, 0x00, 0x00}));
  rings_.put(reg_return(0x00, 0x08, {0x13, 0x62, 0x00, 0x00}));
  rings_.put(reg_return(0x00, 0x10, {0x13, 0x62, 0x00, 0x00}));
  const auto got = run(hb_.run_uart_and_read_one(query_));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (std::vector<std::uint8_t>{0x13, 0x62, 0x00, 0x00}));
  EXPECT_EQ(got->chipid, 0);
  EXPECT_EQ(rings_.slot(0), query_);
}

TEST_F(ReadOneTest, OneReturnOrNoneIsATimeout) {
  rings_.put(reg_return(0x00, 0x00, {0x13, 0x62, 0x00, 0x00}));
  const auto one = run(hb_.run_uart_and_read_one(query_));
  ASSERT_FALSE(one);
  EXPECT_EQ(fmt::format("{}", one.error()), "uart return timed out");

  const auto none = run(hb_.run_uart_and_read_one(query_));
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt::format("{}", none.error()), "uart return timed out");
}

TEST_F(ReadOneTest, AFullTransmitRingIsLoggedAndSeenAsATimeout) {
  sim::LogCapture log("kestrom::hashboard");
  rings_.fill_tx();
  const auto got = run(hb_.run_uart_and_read_one(query_));
  ASSERT_FALSE(got);
  EXPECT_EQ(fmt::format("{}", got.error()), "uart return timed out");
  EXPECT_THAT(log.texts(spdlog::level::err), ElementsAre("tx_rb -> TxBufferFull"));
}

} // namespace
} // namespace kestrom::hashboard
