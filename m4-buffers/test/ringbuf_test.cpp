/*
 * Exercises RingBuf over plain vectors for the control block and data areas, with the test code
 * acting as the co-processor: it moves indexes through the same acquire and release accesses and
 * fills records directly. The transmit tests pin the free-space rule, the slot layout and size
 * limit, the wrap and the masking of foreign index bits. The receive tests pin batch order across
 * the wrap, waiting, and how waits behave inside a select, on a shared poller and when the
 * io_context goes away. The wait_empty tests cover draining, stalling, an overall bound and stop.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/select.hpp"
#include "m4_buffers/ringbuf.hpp"
#include "test_support/runner.hpp"

namespace m4_buffers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Record = RingBuf::Record;

enum class Wake { Message, Records };

// One board's two rings over plain memory; the test plays the co-processor.
class RingTest : public ::testing::Test {
protected:
  // Offsets such as TX_RD are in bytes, so they are divided by four to index the word vector.
  std::uint32_t &word(std::size_t offset) { return ctrl_[offset / 4]; }
  std::uint32_t load(std::size_t offset) { return std::atomic_ref(word(offset)).load(std::memory_order_acquire); }
  void store(std::size_t offset, std::uint32_t value) {
    std::atomic_ref(word(offset)).store(value, std::memory_order_release);
  }
  std::byte *slot(std::uint32_t index) { return tx_data_.data() + SLOT_SIZE * index; }

  // A chip return whose bytes are `first`, `first` + 1, ... stored in record `index`.
  void put_record(std::uint32_t index, std::uint8_t first) {
    // Masked so that any ring position maps to a record inside the data area.
    std::byte *record = rx_data_.data() + RECORD_SIZE * (index & RX_MASK);
    for (std::size_t i = 0; i < RECORD_SIZE; ++i) {
      record[i] = static_cast<std::byte>(first + i);
    }
  }
  static Record record_of(std::uint8_t first) {
    Record r{};
    for (std::size_t i = 0; i < r.size(); ++i) {
      r[i] = static_cast<std::uint8_t>(first + i);
    }
    return r;
  }

  test_support::Runner runner_;
  const std::atomic<bool> no_stop_{false};
  // ctrl_ and the data vectors are declared before tx_ and rx_, so the memory the rings point at
  // exists when they are constructed.
  std::vector<std::uint32_t> ctrl_ = std::vector<std::uint32_t>(CTRL_BLOCK_SIZE / 4);
  std::vector<std::byte> tx_data_ = std::vector<std::byte>(TX_RING_SIZE);
  std::vector<std::byte> rx_data_ = std::vector<std::byte>(RX_RING_SIZE);
  RingBuf tx_{RingBuf::Kind::Transmit, &word(TX_RD), &word(TX_WR), tx_data_.data(), runner_.io().get_executor()};
  // Neither ring has a lease; rx_ gets its own poller from the RingBuf constructor.
  RingBuf rx_{RingBuf::Kind::Receive, &word(RX_RD), &word(RX_WR), rx_data_.data(), runner_.io().get_executor()};
};

TEST_F(RingTest, AcceptsASlotOnlyWhileThirtyTwoAreFree) {
  struct Case {
    std::uint32_t rd, wr;
    bool accepted;
  };
  // Worked cases: rd 31 wr 0 leaves the reader 31 ahead and is refused, rd 32 wr 0 is accepted; rd
  // 30 wr 32767 is 31 ahead across the wrap and refused, rd 31 wr 32767 is 32 ahead and accepted;
  // equal indexes and a reader behind the writer are accepted.
  const Case cases[] = {
      {0, 0, true},       {1, 0, false},     {31, 0, false}, {32, 0, true},     {100, 100, true},
      {30, 32767, false}, {31, 32767, true}, {0, 1, true},   {5, 32767, false},
  };
  const std::uint8_t frame[] = {0x55, 0xAA, 0x52};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "rd " << c.rd << " wr " << c.wr);
    store(TX_RD, c.rd);
    store(TX_WR, c.wr);
    // Pre-filling the slot shows that a refusal leaves it untouched.
    std::memset(slot(c.wr), 0xEE, SLOT_SIZE);
    const auto written = tx_.write_slot(frame);
    if (c.accepted) {
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(load(TX_WR), (c.wr + 1) & TX_MASK);
      EXPECT_EQ(slot(c.wr)[0], std::byte{3});
    } else {
      ASSERT_FALSE(written.has_value());
      EXPECT_EQ(written.error(), M4BuffersError(M4BuffersError::Kind::TxBufferFull));
      EXPECT_EQ(load(TX_WR), c.wr);
      EXPECT_EQ(slot(c.wr)[0], std::byte{0xEE});
    }
  }
}

TEST_F(RingTest, A126ByteFrameFillsItsSlotAndA127ByteFrameIsRefused) {
  std::vector<std::uint8_t> frame(126);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<std::uint8_t>(i + 1);
  }
  std::memset(slot(1), 0xEE, SLOT_SIZE);
  ASSERT_TRUE(tx_.write_slot(frame).has_value());
  EXPECT_EQ(slot(0)[0], std::byte{126});
  EXPECT_EQ(slot(0)[1], std::byte{0});
  EXPECT_EQ(std::memcmp(slot(0) + 2, frame.data(), frame.size()), 0);
  EXPECT_EQ(slot(1)[0], std::byte{0xEE}) << "the next slot is untouched";

  frame.push_back(127);
  const auto refused = tx_.write_slot(frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), M4BuffersError::tx_data_too_big(127));
  EXPECT_EQ(fmt::format("{}", refused.error()), "tried to send data of size 127 which is greater than 62");
  // The refused frame leaves the write index where the first write put it.
  EXPECT_EQ(load(TX_WR), 1U);
}

TEST_F(RingTest, ASpaceFailureComesBeforeALengthFailure) {
  // The ring is full and the frame too long at once; only the full error is reported.
  store(TX_RD, 1);
  const std::vector<std::uint8_t> frame(127);
  EXPECT_EQ(tx_.write_slot(frame).error(), M4BuffersError(M4BuffersError::Kind::TxBufferFull));
}

TEST_F(RingTest, TheTransmitIndexWrapsAfterTheLastSlot) {
  store(TX_RD, 32767);
  store(TX_WR, 32767);
  const std::uint8_t frame[] = {0xAB};
  ASSERT_TRUE(tx_.write_slot(frame).has_value());
  // Byte 2 holds the payload's first byte, after the length byte and the zero byte.
  EXPECT_EQ(slot(32767)[2], std::byte{0xAB});
  EXPECT_EQ(load(TX_WR), 0U);
}

TEST_F(RingTest, IndexesFromTheOtherEndAreMaskedBeforeUse) {
  // Both words carry bits above the ring: 0x18005 and 0x28005 both mask to 5, so the ring is
  // empty, slot 5 is written and the stored write index is 6 with the high bits gone.
  store(TX_RD, 0x18005);
  store(TX_WR, 0x28005);
  const std::uint8_t frame[] = {0xCD};
  ASSERT_TRUE(tx_.write_slot(frame).has_value());
  EXPECT_EQ(slot(5)[2], std::byte{0xCD});
  EXPECT_EQ(load(TX_WR), 6U);

  // A write index of 65536 or more once made the reader run round the ring for ever.
  store(RX_WR, 0x10003);
  put_record(0, 10);
  put_record(1, 20);
  put_record(2, 30);
  EXPECT_THAT(rx_.take_records(), ElementsAre(record_of(10), record_of(20), record_of(30)));
  EXPECT_EQ(load(RX_RD), 3U);
}

TEST_F(RingTest, ReadRecordsTakesEveryRecordInRingOrderAcrossTheWrap) {
  // Three records across the wrap, at 65534, 65535 and 0; the read index ends at 1, equal to the
  // write index.
  store(RX_RD, 65534);
  put_record(65534, 1);
  put_record(65535, 2);
  put_record(0, 3);
  store(RX_WR, 1);
  const auto batch = runner_.run(rx_.read_records(1s));
  EXPECT_THAT(batch, ElementsAre(record_of(1), record_of(2), record_of(3)));
  EXPECT_EQ(load(RX_RD), 1U);
  EXPECT_EQ(load(RX_RD), load(RX_WR));
}

TEST_F(RingTest, ReadRecordsWaitsForRecordsThatArriveLater) {
  // The record and its index arrive 20 ms in, while read_records is already waiting.
  common::Timer later(runner_.io(), 20ms);
  later.async_wait([&](auto) {
    put_record(0, 7);
    store(RX_WR, 1);
  });
  EXPECT_THAT(runner_.run(rx_.read_records(1s)), ElementsAre(record_of(7)));
  EXPECT_THAT(runner_.run(rx_.read_records(20ms)), IsEmpty()) << "nothing more came";
}

TEST_F(RingTest, AWaitForRecordsInASelectLosesNothingToAChannel) {
  auto [tx, rx] = common::unbounded_channel<int>();
  auto batch = runner_.run([&, &rx = rx]() -> asio::awaitable<std::vector<Record>> {
    common::Timer later(co_await asio::this_coro::executor, 5ms);
    co_await later.async_wait(asio::use_awaitable);
    put_record(0, 9);
    store(RX_WR, 1);
    auto got =
        co_await common::select(common::on<Wake::Message>(common::recv(rx)), common::on<Wake::Records>(records(rx_)));
    EXPECT_EQ(got.name(), Wake::Records);
    co_return std::move(got.get<Wake::Records>());
  }());
  EXPECT_THAT(batch, ElementsAre(record_of(9)));
  // The message is sent after the select ended and is still received, so the losing recv branch
  // took nothing.
  ASSERT_TRUE(tx.try_send(4).has_value());
  EXPECT_EQ(*rx.try_recv(), 4);
}

TEST_F(RingTest, WaitEmptyEndsWhenTheCoProcessorHasTakenEverySlot) {
  // Three slots are pending and the firmware timer takes one every 2 ms, so wait_empty returns
  // after the third.
  store(TX_WR, 3);
  int steps = 0;
  common::Timer firmware(runner_.io());
  std::function<void(boost::system::error_code)> step = [&](boost::system::error_code) {
    store(TX_RD, load(TX_RD) + 1);
    if (++steps < 3) {
      firmware.expires_after(2ms);
      firmware.async_wait(step);
    }
  };
  firmware.expires_after(2ms);
  firmware.async_wait(step);
  EXPECT_TRUE(runner_.run(tx_.wait_empty({1s, 1s}, no_stop_)).has_value());
  EXPECT_EQ(steps, 3);
}

TEST_F(RingTest, WaitEmptyGivesUpOnAStalledCoProcessor) {
  // Two slots are pending and rd never moves, so the 30 ms stall bound ends the wait long before
  // the 1 s overall one.
  store(TX_WR, 2);
  const auto waited = runner_.run(tx_.wait_empty({30ms, 1s}, no_stop_));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error(), M4BuffersError(M4BuffersError::Kind::TxTimeout));
}

// A deep ring at a slow baud rate keeps draining for minutes: the wait must still end, by its
// overall bound or as soon as its task is told to stop. On a manual clock, a millisecond a step,
// so that a loaded host cannot pass for a stalled co-processor.
TEST_F(RingTest, WaitEmptyOnARingThatKeepsDrainingEndsAtItsBoundOrOnStop) {
  const common::ManualClock clock;
  store(TX_WR, 1000);
  common::Timer firmware(runner_.io());
  bool draining = false;
  std::function<void(boost::system::error_code)> step = [&](boost::system::error_code ec) {
    // A step already due when the wait ended still runs: it must not go on.
    if (ec || !draining) {
      return;
    }
    store(TX_RD, load(TX_RD) + 1);
    firmware.expires_after(1ms);
    firmware.async_wait(step);
  };
  using Waited = std::optional<std::expected<void, M4BuffersError>>;
  // Starts the firmware stepping every 1 ms, runs the wait as its own task and advances the clock
  // until it finishes or 2 s of clock time pass, returning the result and the clock time taken.
  const auto drain_while = [&](auto wait) {
    draining = true;
    firmware.expires_after(1ms);
    firmware.async_wait(step);
    const auto started = common::Clock::now();
    auto waited = std::make_shared<Waited>();
    // The result lives in a shared_ptr the task holds, so it is still readable here after the task
    // ends; ending the wait also stops the firmware steps.
    runner_.spawn("wait", [&draining, &firmware, wait, waited]() -> asio::awaitable<void> {
      auto got = co_await wait();
      draining = false;
      firmware.cancel();
      *waited = got;
    });
    // Each step's work is done before the clock moves on.
    while (!*waited && common::Clock::now() - started < 2s) {
      while (runner_.poll() > 0) {
      }
      if (!*waited) {
        clock.advance(1ms);
      }
    }
    return std::pair(*waited, common::Clock::now() - started);
  };

  // rd moves every step, so the 1 s stall bound never trips; the 40 ms overall bound ends the
  // wait.
  const auto [bounded, bounded_took] = drain_while([&] { return tx_.wait_empty({1s, 40ms}, no_stop_); });
  ASSERT_TRUE(bounded);
  ASSERT_FALSE(*bounded);
  EXPECT_EQ(bounded->error(), M4BuffersError(M4BuffersError::Kind::TxTimeout));
  EXPECT_LT(bounded_took, 1s);

  std::atomic<bool> stop{false};
  // stop is set 30 ms in, far short of the 10 s overall bound, while slots are still pending.
  common::Timer stopper(runner_.io(), 30ms);
  stopper.async_wait([&](auto) { stop = true; });
  const auto [stopped, stopped_took] = drain_while([&] { return tx_.wait_empty({1s, 10s}, stop); });
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error(), M4BuffersError(M4BuffersError::Kind::TxStopped));
  EXPECT_LT(stopped_took, 1s);
  EXPECT_LT(load(TX_RD), 1000U) << "the ring was still draining";
}

// Three boards' receive rings on one poller, as the bridge hands them out: a record wakes the task
// of its own ring only, and a wait given up (a select another branch won) leaves the others
// waiting and loses nothing.
TEST_F(RingTest, RingsSharingAPollerWakeOnlyTheTaskOfTheRingThatGotARecord) {
  // Each ring has its own index words, board k at offset 4 k, and its own data area, but all three
  // share one poller.
  auto poller = std::make_shared<ReceivePoller>(runner_.io().get_executor());
  std::vector<std::vector<std::byte>> data(3, std::vector<std::byte>(RX_RING_SIZE));
  std::vector<RingBuf> rings;
  for (std::uint32_t k = 0; k < 3; ++k) {
    rings.emplace_back(RingBuf::Kind::Receive, &word(RX_RD + 4 * k), &word(RX_WR + 4 * k), data[k].data(),
                       runner_.io().get_executor(), nullptr, poller);
  }
  // Size of the batch each reader received; 0 until it returns.
  std::vector<std::size_t> taken(3, 0);
  auto [tx, rx] = common::unbounded_channel<int>();
  for (std::size_t k = 0; k < 3; ++k) {
    runner_.spawn("reader", [&, k, &rx = rx]() -> asio::awaitable<void> {
      // Board 2's task gives its wait up for a message first, then waits again.
      if (k == 2) {
        auto got = co_await common::select(common::on<Wake::Message>(common::recv(rx)),
                                           common::on<Wake::Records>(records(rings[k])));
        EXPECT_EQ(got.name(), Wake::Message);
      }
      taken[k] = (co_await rings[k].read_records(5s)).size();
    });
  }
  runner_.run_for(20ms);
  // The message lets board 2's select finish on its Message branch, after which that task waits in
  // read_records.
  ASSERT_TRUE(tx.try_send(1).has_value());
  runner_.run_for(20ms);
  // Two records for board 1 only; boards 0 and 2 must stay asleep.
  store(RX_WR + 4, 2);
  ASSERT_TRUE(runner_.run_until([&] { return taken[1] != 0; }));
  EXPECT_EQ(taken[1], 2U);
  runner_.run_for(20ms);
  EXPECT_EQ(taken[0], 0U) << "woken by another ring's record";
  EXPECT_EQ(taken[2], 0U) << "woken by another ring's record";
  // Records for boards 2 and 0 next; each reader takes everything in its own ring.
  store(RX_WR + 8, 1);
  store(RX_WR, 3);
  EXPECT_TRUE(runner_.run_until([&] { return taken[0] == 3 && taken[2] == 1; }));
  EXPECT_EQ(load(RX_RD), 3U);
  EXPECT_EQ(load(RX_RD + 8), 1U);
}

// Tasks still waiting for records when their io_context is destroyed go with it, and with them the
// rings they hold, as tasks waiting on a timer do: a ring with its own poller and two sharing one.
TEST(RingTeardownTest, TasksWaitingOnRingsGoWithTheirIoContext) {
  std::vector<std::uint32_t> ctrl(CTRL_BLOCK_SIZE / 4);
  std::vector<std::vector<std::byte>> data(3, std::vector<std::byte>(RX_RING_SIZE));
  std::vector<std::weak_ptr<int>> tasks;
  {
    test_support::Runner runner;
    const auto executor = runner.io().get_executor();
    auto shared = std::make_shared<ReceivePoller>(executor);
    // Ring 0 gets its own poller from the constructor; rings 1 and 2 share one.
    const std::shared_ptr<ReceivePoller> pollers[] = {nullptr, shared, shared};
    for (std::uint32_t k = 0; k < 3; ++k) {
      // A token owned by each task; its weak_ptr expires only when that task's coroutine frame is
      // destroyed.
      auto task = std::make_shared<int>(0);
      tasks.push_back(task);
      // The parameters are copied into the coroutine frame, so the frame owns the ring and the
      // token until it is destroyed.
      auto wait = [](RingBuf ring, std::shared_ptr<int>) -> asio::awaitable<void> {
        co_await ring.read_records(std::chrono::hours(1));
      };
      RingBuf ring(RingBuf::Kind::Receive, &ctrl[RX_RD / 4 + k], &ctrl[RX_WR / 4 + k], data[k].data(), executor,
                   nullptr, pollers[k]);
      runner.spawn("wait", wait(std::move(ring), std::move(task)));
    }
    runner.run_for(20ms);
    // All three tasks are still waiting, so no token has expired yet.
    for (const auto &task : tasks) {
      ASSERT_FALSE(task.expired()) << "a task ended";
    }
  }
  // Once the runner and its io_context are gone, every frame went with them, and with it its token
  // and ring.
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    EXPECT_TRUE(tasks[k].expired()) << "the task of ring " << k << " outlived its io_context";
  }
}

} // namespace
} // namespace m4_buffers
