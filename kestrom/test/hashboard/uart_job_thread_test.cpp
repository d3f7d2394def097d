/*
 * Tests the per-board UART job task by playing the co-processor against it. The fixture builds a
 * transmit ring and a receive ring over plain vectors that hold the control words and the slot
 * data, and spawns the task on the test runner. Tests write chip returns into the receive ring and
 * move the transmit read index by hand. They send commands through the job's sender, then check
 * reply channels, forwarded solutions, frames in transmit slots and captured log lines. Tests that
 * measure deadlines install a manual or scaled clock, or their own receive ring, before `start`,
 * because the task takes its rings when it is spawned.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/log.hpp"
#include "common/select.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "kestrom/types/crc.hpp"
#include "m4_buffers/receive_poller.hpp"
#include "platform/path.hpp"
#include "test_support/runner.hpp"

namespace kestrom::hashboard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using m4_buffers::RingBuf;
using miner_utils::lib::Solution;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::UartData;
using Clock = common::Clock;
using Returns = std::vector<UartData>;

// Every record of one log target, at every level, while it lives.
class LogLines {
public:
  // Keeps the logger's earlier level so the destructor can put it back. The ring-buffer sink holds
  // only the latest 4096 formatted records.
  explicit LogLines(const std::string &target)
      : logger_(common::logger(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
        level_(logger_->level()) {
    // With the level name in front of the message, expected lines take the form "debug ..." or
    // "error ...".
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    // Sets the level to trace so a record of any level reaches the sink, whatever the target was
    // set to before.
    logger_->set_level(spdlog::level::trace);
  }
  // Detaches this sink and restores the level, so later tests see the logger as it was.
  ~LogLines() {
    std::erase(logger_->sinks(), sink_);
    logger_->set_level(level_);
  }
  // Copying is deleted because each copy would detach the same sink and restore the level a second
  // time.
  LogLines(const LogLines &) = delete;
  LogLines &operator=(const LogLines &) = delete;

  // Strips trailing CR and LF so that lines compare equal to plain expected strings.
  [[nodiscard]] std::vector<std::string> lines() const {
    auto lines = sink_->last_formatted();
    for (auto &line : lines) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
      }
    }
    return lines;
  }
  // Counts whole-line matches only, over a fresh snapshot of the sink taken at each call, so it
  // can be polled inside `run_until`.
  [[nodiscard]] std::size_t count(const std::string &line) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }

private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

// An 11-byte return as the co-processor stores it, with a good CRC5 unless told otherwise.
RingBuf::Record chip_return(std::array<std::uint8_t, 4> data, std::uint8_t b6, std::uint8_t b7,
                            std::uint16_t version = 0, bool good_crc = true) {
  // Layout: preamble 0xAA 0x55, four data bytes, byte 6, byte 7, the version big-endian in bytes 8
  // and 9, and the CRC in byte 10. For example, version 0x1234 gives 0x12 then 0x34.
  RingBuf::Record r{0xAA,
                    0x55,
                    data[0],
                    data[1],
                    data[2],
                    data[3],
                    b6,
                    b7,
                    static_cast<std::uint8_t>(version >> 8),
                    static_cast<std::uint8_t>(version),
                    0};
  // The CRC5 covers the eight bytes from index 2 through 9. Flipping its low bit makes a return
  // whose CRC does not match.
  r[10] = static_cast<std::uint8_t>(types::crc5(std::span(r).subspan(2, 8)) ^ (good_crc ? 0 : 1));
  return r;
}

// Puts `n` into the data bytes big-endian, so 0xCAFE0001 becomes CA FE 00 01, with 0x04 in byte 6
// and `tag` in byte 7.
RingBuf::Record nonce(std::uint32_t n, std::uint8_t tag = 0x08) {
  return chip_return({static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                     0x04, tag);
}

// Fixed data 13 66 00 00. The chip address goes in byte 6 and the register in byte 7, which is how
// the task matches the return to a pending read of `reg`.
RingBuf::Record reg_return(std::uint8_t reg, std::uint8_t chip_address) {
  return chip_return({0x13, 0x66, 0x00, 0x00}, chip_address, reg);
}

// One board's task over rings in plain memory; the test plays the co-processor and the readers.
class UartJobTest : public ::testing::Test {
protected:
  // Members are already built when this body runs, so the control words and data vectors exist for
  // the rings to point into.
  UartJobTest() {
    auto tx = RingBuf(RingBuf::Kind::Transmit, &word(m4_buffers::TX_RD), &word(m4_buffers::TX_WR), tx_data_.data(),
                      runner_.io().get_executor());
    rx_ring_ = receive_ring();
    tx_ring_ = std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(tx));
  }

  // The receive ring, looked at by `poller`, or by one of its own on the runner.
  SharedRing receive_ring(std::shared_ptr<m4_buffers::ReceivePoller> poller = {}) {
    // Both indices are words in `ctrl_`, found by their byte offsets. An empty poller argument
    // lets the ring make its own on the runner.
    auto rx = RingBuf(RingBuf::Kind::Receive, &word(m4_buffers::RX_RD), &word(m4_buffers::RX_WR), rx_data_.data(),
                      runner_.io().get_executor(), {}, std::move(poller));
    return std::make_shared<common::AsyncRwLock<RingBuf>>(std::move(rx));
  }

  // Asks the task to stop and also sends Shutdown. The send result is ignored because the channel
  // may already be closed. The wait is bounded so a hung task fails the test instead of blocking.
  ~UartJobTest() override {
    if (job_) {
      job_->end.request_stop();
      (void)job_->sender.try_send({UartJobCmd::Shutdown{}});
      EXPECT_TRUE(runner_.run(job_->end.wait(::test_support::WAIT_LIMIT)));
    }
  }

  // Uses board index 1 and the name "hashboard1", which is the log target the LogLines captures
  // below attach to.
  void start(UartChipFamily family = UartChipFamily::Bm1366) {
    job_.emplace(
        spawn_uart_job_thread(runner_.io().get_executor(), family, 1, "hashboard1", rx_ring_, tx_ring_, solutions_));
  }

  void send(UartJobCmd cmd) { ASSERT_TRUE(job_->sender.try_send(std::move(cmd)).has_value()); }

  // Gives nullopt when nothing arrives within `limit`. `std::get` throws if the miner message
  // holds another alternative.
  std::optional<Solution> next_solution(Clock::duration limit = 2s) {
    auto got = runner_.next(miner_rx_, limit);
    if (!got) {
      return std::nullopt;
    }
    return std::get<Solution>(std::move(*got));
  }

  // `offset` is a byte offset into the control block; dividing by 4 turns it into a word index.
  std::uint32_t &word(std::size_t offset) { return ctrl_[offset / 4]; }
  // Runs the task until its transmit ring's write index is `wr`.
  bool written_up_to(std::uint32_t wr) {
    return runner_.run_until([&] { return load(m4_buffers::TX_WR) == wr; });
  }
  // Acquire loads and release stores through atomic_ref pair with the task's own accesses on its
  // thread.
  std::uint32_t load(std::size_t offset) { return std::atomic_ref(word(offset)).load(std::memory_order_acquire); }
  void store(std::size_t offset, std::uint32_t value) {
    std::atomic_ref(word(offset)).store(value, std::memory_order_release);
  }

  // The co-processor stores a chip return.
  void put(const RingBuf::Record &record) {
    // Copies the record into slot `wr` before publishing the new write index, so the task never
    // sees the index before the bytes. The mask wraps the index at the ring's end.
    const std::uint32_t wr = load(m4_buffers::RX_WR);
    std::memcpy(rx_data_.data() + m4_buffers::RECORD_SIZE * wr, record.data(), record.size());
    store(m4_buffers::RX_WR, (wr + 1) & m4_buffers::RX_MASK);
  }

  // The frame in transmit slot `index`.
  Frame slot(std::uint32_t index) {
    // Byte 0 of a slot holds the frame length and the frame starts at byte 2.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(tx_data_.data() + m4_buffers::SLOT_SIZE * index);
    return {bytes + 2, bytes + 2 + bytes[0]};
  }

  // Makes a fresh one-slot reply channel and gives its receiver to the caller. The read frame
  // carries `reg` at byte 5.
  ReadReply read(std::uint8_t reg, std::uint32_t expected, common::Receiver<Returns> &replies) {
    auto [reply, rx] = common::channel<Returns>(1);
    replies = std::move(rx);
    // Noted before sending so the wait below can look for exactly one more slot, masked to wrap.
    const std::uint32_t written = load(m4_buffers::TX_WR);
    send({UartJobCmd::ReadCmd{reg, {{0x55, 0xAA, 0x52, 0x05, 0x00, reg, 0x00}}, reply, expected}});
    // Returns that come before the task has taken the read are nonces: wait until it has, which
    // is when its frame is in the ring, however long a busy host takes.
    EXPECT_TRUE(written_up_to((written + 1) & m4_buffers::TX_MASK)) << "the task took the read";
    return reply;
  }

  // Declared first so it is destroyed last: the fixture destructor and the rings still use its io
  // context.
  test_support::Runner runner_;
  std::vector<std::uint32_t> ctrl_ = std::vector<std::uint32_t>(m4_buffers::CTRL_BLOCK_SIZE / 4);
  std::vector<std::byte> tx_data_ = std::vector<std::byte>(m4_buffers::TX_RING_SIZE);
  std::vector<std::byte> rx_data_ = std::vector<std::byte>(m4_buffers::RX_RING_SIZE);
  SharedRing rx_ring_;
  SharedRing tx_ring_;
  // Starts with a throwaway channel. The initializer of `miner_rx_` below replaces it with the
  // sender matching that receiver, which relies on this member being declared first.
  miner_utils::lib::MinerSender solutions_ = miner_utils::lib::miner_channel().first;
  miner_utils::lib::MinerReceiver miner_rx_ = [this] {
    auto [tx, rx] = miner_utils::lib::miner_channel();
    solutions_ = std::move(tx);
    return std::move(rx);
  }();
  // Empty until `start`. The destructor stops the task only when this holds one, and tests that
  // end it themselves reset it.
  std::optional<UartJob> job_;
};

// Byte 6 0x08 with 0x44 in byte 7 is dropped. Byte 6 0x07 gives chipid 3 (7 >> 1) and lowbits 7.
// The 50 ms check shows the dropped return never shows up later.
TEST_F(UartJobTest, SensorReturnsAreDroppedAndOtherReturnsBecomeSolutions) {
  start();
  put(chip_return({1, 2, 3, 4}, 0x08, 0x44));
  put(chip_return({5, 6, 7, 8}, 0x07, 0x44, 0x1234));
  const auto solution = next_solution();
  ASSERT_TRUE(solution);
  EXPECT_EQ(solution->board, 1U);
  EXPECT_EQ(solution->nonce.data, (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_EQ(solution->nonce.chipid, 3);
  EXPECT_EQ(solution->nonce.lowbits, 7);
  EXPECT_EQ(solution->nonce.addr, 0x44);
  EXPECT_EQ(solution->nonce.version, 0x1234);
  EXPECT_FALSE(solution->nonce.cmd.has_value());
  EXPECT_FALSE(next_solution(50ms));
}

// Three returns are expected, so the reply comes as soon as the third is in, well before the
// deadline. The nonce in between is still forwarded.
TEST_F(UartJobTest, ARegisterReadCollectsItsReturnsAndAnswersOnceAllAreIn) {
  start();
  common::Receiver<Returns> replies = common::channel<Returns>(1).second;
  read(0x00, 3, replies);
  EXPECT_EQ(slot(0), (Frame{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x00}));
  const auto asked = Clock::now();
  put(reg_return(0x00, 0x00));
  put(nonce(0xCAFE0001)); // another register: a nonce
  put(reg_return(0x00, 0x02));
  put(reg_return(0x00, 0x04));
  const auto returns = runner_.next(replies);
  ASSERT_TRUE(returns);
  EXPECT_LT(Clock::now() - asked, 400ms) << "answered before the deadline";
  ASSERT_EQ(returns->size(), 3U);
  EXPECT_EQ((*returns)[2].chipid, 2) << "chipid is byte 6 shifted by one";
  const auto solution = next_solution();
  ASSERT_TRUE(solution);
  EXPECT_EQ(solution->nonce.data, (std::vector<std::uint8_t>{0xCA, 0xFE, 0x00, 0x01}));
}

// Case {3, 2} leaves one return outstanding. Case {0, 1}, a chip count, always waits the full
// deadline. Both must take at least 500 ms and carry only the returns that came.
TEST_F(UartJobTest, AShortReadIsAnsweredAtItsDeadlineAndLateReturnsAreNonces) {
  const LogLines log("hashboard1");
  start();
  struct Case {
    std::uint32_t expected;
    unsigned returns;
  };
  for (const Case c : {Case{3, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.expected);
    common::Receiver<Returns> replies = common::channel<Returns>(1).second;
    const auto asked = Clock::now();
    read(0x00, c.expected, replies);
    for (unsigned i = 0; i < c.returns; ++i) {
      put(reg_return(0x00, static_cast<std::uint8_t>(2 * i)));
    }
    const auto returns = runner_.next(replies);
    ASSERT_TRUE(returns);
    EXPECT_GE(Clock::now() - asked, 500ms);
    EXPECT_EQ(returns->size(), c.returns);
  }
  // Each line is counted across both cases together, so each must have been logged exactly once.
  EXPECT_EQ(log.count("debug outstanding 1 returns when reading reg 0x0"), 1U);
  EXPECT_EQ(log.count("debug timeout triggered; vars -> read_opt: Some((0, Sender, 0)), ret_fifo: [UartData { cmd: "
                      "None, chipid: 0, addr: 0, data: [19, 102, 0, 0] }]"),
            1U);

  // With no read pending, a register return is forwarded as a nonce.
  put(reg_return(0x00, 0x06));
  const auto late = next_solution();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->nonce.data, (std::vector<std::uint8_t>{0x13, 0x66, 0x00, 0x00}));
}

// On the simulated machine a busy host can hold the chips' returns for a while: the read's deadline
// is not shortened with the other hardware waits, so it still gets them and none is taken for a
// (duplicate) nonce.
TEST_F(UartJobTest, AReadGetsReturnsThatComeLateOnAFastSimulatedMachine) {
  // The scaled clock speeds up time while it lives, so the 200 ms run below stands for a long host
  // delay before the returns arrive.
  const common::ScaledClock scaled{100};
  const LogLines log("hashboard1");
  start();
  common::Receiver<Returns> replies = common::channel<Returns>(1).second;
  read(0x08, 3, replies);
  runner_.run_for(200ms);
  for (const std::uint8_t chip : {0x00, 0x02, 0x04}) {
    put(reg_return(0x08, chip));
  }
  const auto returns = runner_.next(replies);
  ASSERT_TRUE(returns);
  EXPECT_EQ(returns->size(), 3U);
  EXPECT_FALSE(next_solution(100ms));
  for (const auto &line : log.lines()) {
    EXPECT_EQ(line.find("duplicate nonce"), std::string::npos) << line;
  }
}

// The ring's poller looks late on a busy host: returns already in the ring at a read's deadline are
// the read's, and a nonce among them still goes to the mining loop. The task looks at what woke it
// in a random order, so every one of several reads must get its returns.
TEST_F(UartJobTest, AReadAtItsDeadlineTakesTheReturnsAlreadyInTheRing) {
  // With the manual clock, deadlines move only on `advance`. A poller that never looks leaves the
  // returns in the ring until the deadline takes them.
  const common::ManualClock clock;
  rx_ring_ = receive_ring(std::make_shared<m4_buffers::ReceivePoller>(runner_.io().get_executor(),
                                                                      m4_buffers::ReceivePoller::Looks::never));
  start();
  // Twelve rounds, because the task looks at what woke it in a random order.
  for (std::uint8_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    common::Receiver<Returns> replies = common::channel<Returns>(1).second;
    read(0x00, 0, replies); // a count of the chips waits all of its deadline
    put(reg_return(0x00, 0x00));
    put(nonce(0xCAFE0000 | i));
    put(reg_return(0x00, 0x02));
    // Runs every ready handler without moving the clock, so the read is taken before the deadline
    // fires.
    while (runner_.poll() > 0) {
    }
    clock.advance(READ_TIMEOUT);
    const auto returns = runner_.next(replies);
    ASSERT_TRUE(returns);
    EXPECT_EQ(returns->size(), 2U);
    const auto solution = next_solution();
    ASSERT_TRUE(solution);
    EXPECT_EQ(solution->nonce.data, (std::vector<std::uint8_t>{0xCA, 0xFE, 0x00, i}));
  }
}

// The second read replaces the first. The first read's sender is dropped unanswered, so its
// receiver sees a closed channel.
TEST_F(UartJobTest, ANewReadDropsTheReplyOfTheOneStillPending) {
  start();
  common::Receiver<Returns> first = common::channel<Returns>(1).second;
  common::Receiver<Returns> second = common::channel<Returns>(1).second;
  read(0x00, 2, first);
  read(0x00, 1, second);
  put(reg_return(0x00, 0x00));
  const auto returns = runner_.next(second);
  ASSERT_TRUE(returns);
  EXPECT_EQ(returns->size(), 1U);
  const auto dropped = runner_.run([&first]() -> asio::awaitable<bool> {
    const auto got = co_await first.recv();
    co_return !got.has_value();
  }());
  EXPECT_TRUE(dropped) << "closed without an answer";
}

// Only a repeat of the immediately preceding nonce is dropped: the last 0x1234 follows 0xABCD0000
// and is forwarded.
TEST_F(UartJobTest, ARepeatOfTheLastNonceIsDropped) {
  const LogLines log("hashboard1");
  start();
  for (const std::uint32_t n : {0x1234U, 0x1234U, 0xABCD0000U, 0x1234U}) {
    put(nonce(n));
  }
  std::vector<std::uint32_t> forwarded;
  while (const auto solution = next_solution(200ms)) {
    const auto &d = solution->nonce.data;
    forwarded.push_back(static_cast<std::uint32_t>(d[0] << 24 | d[1] << 16 | d[2] << 8 | d[3]));
  }
  EXPECT_THAT(forwarded, ElementsAre(0x1234U, 0xABCD0000U, 0x1234U));
  EXPECT_EQ(log.count("error got duplicate nonce: 0x1234"), 1U);

  common::Receiver<Returns> replies = common::channel<Returns>(1).second;
  read(0x00, 1, replies);
  put(nonce(0x1234));
  // The duplicate check also runs while a read is pending, but then the nonce is printed padded to
  // eight hex digits.
  EXPECT_TRUE(runner_.run_until([&] { return log.count("error got duplicate nonce: 0x00001234") == 1; }))
      << "the form used while a read is pending";
}

// The CRC trace goes to the "kestrom::types" target, so that target is captured. The bad return
// still yields a solution.
TEST_F(UartJobTest, ACrcMismatchIsTracedAndTheReturnStillUsed) {
  const LogLines log("kestrom::types");
  start(UartChipFamily::Bm1362);
  auto bad = chip_return({0x11, 0x22, 0x33, 0x44}, 0x02, 0x10, 0, false);
  put(bad);
  ASSERT_TRUE(next_solution());
  const std::string expected =
      fmt::format("trace [Bm1362] crc mismatch | in: [{:02x}], crc_calc: {:02x}, len: 11, RET_LEN: 11",
                  fmt::join(bad, ", "), bad[10] ^ 1);
  EXPECT_THAT(log.lines(), Contains(expected));
}

// Two write frames and one baud frame fill slots 0 to 2. The flush then checks that at least 50 ms
// passed, which shows the pause after the baud frame.
TEST_F(UartJobTest, FramesGoIntoTheRingInOrderAndABaudFramePausesTheTask) {
  const LogLines log("hashboard1");
  start();
  send({UartJobCmd::WriteCmds{
      {{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}, {0x55, 0xAA, 0x40, 0x05, 0x02, 0x00, 0x01}}}});
  send({UartJobCmd::UpdateBaudRate{{0x55, 0xAA, 0x51, 0x09, 0x00, 0x28, 0x11, 0x30, 0x00, 0x00, 0x1E}, 3125000}});
  const auto sent = Clock::now();
  ASSERT_TRUE(written_up_to(3));
  // The co-processor takes every slot at once.
  store(m4_buffers::TX_RD, 3);
  auto [done, flushed] = common::channel<FlushResult>(1);
  send({UartJobCmd::FlushTx{done}});
  const auto result = runner_.next(flushed);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->has_value());
  EXPECT_GE(Clock::now() - sent, 50ms);
  EXPECT_EQ(slot(0), (Frame{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}));
  EXPECT_EQ(slot(1), (Frame{0x55, 0xAA, 0x40, 0x05, 0x02, 0x00, 0x01}));
  EXPECT_EQ(slot(2)[5], 0x28);
  EXPECT_EQ(log.count("debug uart write cmds [[55, AA, 53, 05, 00, 00, 03], [55, AA, 40, 05, 02, 00, 01]]"), 1U);
  EXPECT_EQ(log.count("info update baud rate 3125000"), 1U);
  EXPECT_EQ(log.count("debug uart write cmd [55, AA, 51, 09, 00, 28, 11, 30, 00, 00, 1E]"), 1U);
}

TEST_F(UartJobTest, AFrameTooLongForASlotIsDroppedWithOneLine) {
  const LogLines log("hashboard1");
  start();
  // A 127-byte frame is too big for a slot and is logged. The next frame in the same command still
  // lands in slot 0.
  send({UartJobCmd::WriteCmds{{Frame(127, 0x55), {0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}}}});
  ASSERT_TRUE(written_up_to(1));
  EXPECT_EQ(slot(0), (Frame{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}));
  EXPECT_EQ(log.count("error send uart write cmd -> TxDataTooBig(127)"), 1U);
}

TEST_F(UartJobTest, AFullRingIsLoggedOncePerEpisodeWhileReturnsKeepFlowing) {
  const LogLines log("hashboard1");
  start();
  store(m4_buffers::TX_RD, 5); // 5 slots free: full
  const Frame frame{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03};
  send({UartJobCmd::WriteCmds{{frame, frame}}});
  runner_.run_for(20ms);
  put(nonce(0x42));
  ASSERT_TRUE(next_solution()) << "returns are taken while the ring is full";
  EXPECT_EQ(load(m4_buffers::TX_WR), 0U);
  store(m4_buffers::TX_RD, 0);
  ASSERT_TRUE(written_up_to(2));
  EXPECT_EQ(log.count("error send uart write cmd -> TxBufferFull"), 1U);

  // With the write index at 2, a read index one ahead leaves no free slot, which starts a second
  // full episode. Moving it to 2 frees the ring.
  store(m4_buffers::TX_RD, 3);
  send({UartJobCmd::WriteCmds{{frame}}});
  ASSERT_TRUE(runner_.run_until([&] { return log.count("error send uart write cmd -> TxBufferFull") == 2; }))
      << "a new episode is logged again";
  store(m4_buffers::TX_RD, 2);
  ASSERT_TRUE(written_up_to(3));
  EXPECT_EQ(log.count("error send uart write cmd -> TxBufferFull"), 2U);
}

// A read index one past the write index of 0 leaves the task blocked on a full ring. The 20 ms
// wait shows it does not end on its own, only on request_stop.
TEST_F(UartJobTest, ATaskStuckOnAFullRingEndsWhenItsBoardAsks) {
  start();
  store(m4_buffers::TX_RD, 1);
  send({UartJobCmd::WriteCmds{{{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03}}}});
  runner_.run_for(10ms);
  EXPECT_FALSE(runner_.run(job_->end.wait(20ms)));
  job_->end.request_stop();
  EXPECT_TRUE(runner_.run(job_->end.wait(::test_support::WAIT_LIMIT)));
  // Reset so the fixture destructor does not try to stop the task a second time.
  job_.reset();
}

// A dead co-processor ends a flush in a timeout, not a step before its limit: when it has taken no
// slot for the stall deadline, and when the ring, though it moves, is not empty by the flush limit.
TEST_F(UartJobTest, AFlushOnAStalledCoProcessorEndsInATimeout) {
  const common::ManualClock clock;
  start();
  struct Case {
    const char *what;
    std::chrono::milliseconds limit;
    bool draining; // a slot taken every step, each step short of the stall deadline
  };
  for (const Case c : {Case{"stalled", TX_STALL_DEADLINE, false}, Case{"draining", TX_FLUSH_LIMIT, true}}) {
    SCOPED_TRACE(c.what);
    // Puts 100 frames outstanding, counted from wherever the previous case left the read index.
    store(m4_buffers::TX_WR, load(m4_buffers::TX_RD) + 100);
    auto [done, flushed] = common::channel<FlushResult>(1);
    send({UartJobCmd::FlushTx{done}});
    std::optional<FlushResult> result;
    const auto answered = [&] {
      if (auto got = flushed.try_recv()) {
        result = std::move(*got);
      }
      return result.has_value();
    };
    std::chrono::milliseconds waited{0};
    const auto wait = [&](std::chrono::milliseconds by) {
      if (c.draining) {
        store(m4_buffers::TX_RD, load(m4_buffers::TX_RD) + 1);
      }
      clock.advance(by);
      waited += by;
      while (runner_.poll() > 0) {
      }
    };
    while (runner_.poll() > 0) { // the flush taken and looking at the ring
    }
    // A step of a quarter of the stall deadline means that, in the draining case, the ring always
    // moves before a stall can be seen.
    const auto step = std::chrono::milliseconds(TX_STALL_DEADLINE) / 4;
    while (waited + step < c.limit) {
      wait(step);
      ASSERT_FALSE(answered()) << "answered after " << common::duration_debug(waited);
    }
    // Stops 1 ms short of the limit to show the timeout does not fire early, then the last 1 ms
    // must fire it.
    wait(c.limit - waited - std::chrono::milliseconds(1));
    ASSERT_FALSE(answered()) << "answered after " << common::duration_debug(waited);
    wait(std::chrono::milliseconds(1));
    ASSERT_TRUE(runner_.run_until(answered));
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), m4_buffers::M4BuffersError(m4_buffers::M4BuffersError::Kind::TxTimeout));
  }
}

// A frame the co-processor does not take for the stall deadline is dropped with an error line, and
// the frames after it are tried in turn.
TEST_F(UartJobTest, AFrameAFullRingDoesNotTakeWithinTheStallDeadlineIsDropped) {
  const common::ManualClock clock;
  const LogLines log("hashboard1");
  start();
  store(m4_buffers::TX_RD, 1); // full
  const Frame frame{0x55, 0xAA, 0x53, 0x05, 0x00, 0x00, 0x03};
  send({UartJobCmd::WriteCmds{{frame, frame}}});
  while (runner_.poll() > 0) {
  }
  // One millisecond short of the stall deadline, so no timeout may be logged yet.
  clock.advance(TX_STALL_DEADLINE - std::chrono::milliseconds(1));
  while (runner_.poll() > 0) {
  }
  EXPECT_EQ(log.count("error send uart write cmd -> TxTimeout"), 0U);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(runner_.run_until([&] { return log.count("error send uart write cmd -> TxTimeout") == 1; }));
  store(m4_buffers::TX_RD, 0); // the co-processor takes the ring again
  // After the first frame's timeout, the task retries the second frame after FULL_RING_RETRY. A
  // write index of 1 shows that frame went into slot 0 in place of the dropped one.
  clock.advance(FULL_RING_RETRY);
  ASSERT_TRUE(runner_.run_until([&] { return load(m4_buffers::TX_WR) == 1; })) << "the second frame";
  EXPECT_EQ(log.count("error send uart write cmd -> TxTimeout"), 1U);
}

TEST_F(UartJobTest, TheTaskEndsOnShutdownOrWhenEverySenderIsGone) {
  {
    const LogLines log("hashboard1");
    start();
    common::Receiver<Returns> replies = common::channel<Returns>(1).second;
    // A read expecting five returns is still pending when Shutdown arrives, so its reply channel
    // must close unanswered.
    read(0x00, 5, replies);
    send({UartJobCmd::Shutdown{}});
    EXPECT_TRUE(runner_.run(job_->end.wait(::test_support::WAIT_LIMIT)));
    EXPECT_EQ(log.count("warning Shutdown hashboard uart thread"), 1U);
    EXPECT_FALSE(runner_.run(replies.recv()).has_value()) << "the pending read is dropped";
  }
  job_.reset();
  start();
  // Moves the end handle out and then drops the job, which drops the only command sender. The task
  // must then end by itself.
  UartJobEnd end = std::move(job_->end);
  job_.reset();
  EXPECT_TRUE(runner_.run(end.wait(::test_support::WAIT_LIMIT)));
}

} // namespace
} // namespace kestrom::hashboard
