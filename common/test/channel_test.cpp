/*
 * Tests the channel: bounded capacity and FIFO order, draining after the senders go, closing when
 * the receiver is dropped or closed, senders waiting for room, async_wait completion and
 * cancellation, a receiver woken from a plain thread, and many producers on many threads. Most
 * tests run a coroutine through test_support::Runner and take its result; others drive an
 * io_context or a thread pool by hand.
 */
#include "common/channel.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support/runner.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::RecvError;
using common::SendError;
using common::TryRecvError;
using common::TrySendError;

namespace {

TEST(ChannelTest, BoundedChannelHoldsCapacityInOrder) {
  // With capacity 2, the third try_send is refused as Full until a receive frees a slot.
  auto [tx, rx] = common::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), std::unexpected(TrySendError::Full));
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  // The room one receive frees lets 3 in behind 2, with order kept.
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
}

TEST(ChannelTest, ReceiverDrainsQueueAfterLastSenderIsGone) {
  test_support::Runner runner;
  auto [tx, rx] = common::unbounded_channel<int>();
  {
    // Both the copy and the moved-to sender die at the end of this block, leaving no sender;
    // messages already sent stay queued.
    auto copy = tx;
    EXPECT_TRUE(copy.try_send(1));
    auto gone = std::move(tx);
    EXPECT_TRUE(gone.try_send(2));
  }
  EXPECT_EQ(rx.try_recv(), 1);
  // recv still returns a queued message once no sender is left.
  EXPECT_EQ(runner.run(rx.recv()), 2);
  // Disconnected comes only once the queue is empty and no sender remains.
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  EXPECT_EQ(runner.run(rx.recv()), std::unexpected(RecvError::Closed));
}

TEST(ChannelTest, DroppedReceiverClosesChannelAndReleasesQueuedMessages) {
  asio::io_context ioc;
  auto [reply_tx, reply_rx] = common::channel<int>(1);
  // A channel carrying senders: reply_tx ends up living inside tx's queue.
  auto [tx, rx] = common::unbounded_channel<common::Sender<int>>();
  EXPECT_TRUE(tx.try_send(std::move(reply_tx)));
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto [other_tx, other_rx] = common::channel<int>(1);
  EXPECT_EQ(tx.try_send(other_tx), std::unexpected(TrySendError::Closed));
  // The request that carried the reply sender is gone, so its requester is not left waiting.
  EXPECT_EQ(reply_rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
}

TEST(ChannelTest, SendWaitsForRoomAndFailsWhenReceiverGoes) {
  test_support::Runner runner;
  auto &ioc = runner.io();
  auto [tx, rx] = common::channel<int>(1);
  std::vector<std::expected<void, SendError>> results;
  asio::co_spawn(
      ioc,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 1; i <= 3; ++i) {
          results.push_back(co_await tx.send(i));
        }
      },
      asio::detached);
  // poll runs ready work without blocking: send 1 fills the single slot, then send 2 waits.
  ioc.poll();
  ASSERT_EQ(results.size(), 1u); // the second send waits for room
  EXPECT_EQ(rx.try_recv(), 1);
  // The receive frees the slot, so the waiting send 2 completes and send 3 waits.
  ioc.poll();
  ASSERT_EQ(results.size(), 2u);
  { auto gone = std::move(rx); }
  ioc.run();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0] && results[1]);
  EXPECT_EQ(results[2], std::unexpected(SendError::Closed));
  // A send after the receiver is gone fails at once.
  EXPECT_EQ(runner.run(tx.send(4)), std::unexpected(SendError::Closed));
}

// A receiver that stops reading closes the channel while it still exists: a sender waiting for
// room is let go, and receiving reports the channel closed at once.
TEST(ChannelTest, ClosedReceiverLetsWaitingSendersGo) {
  test_support::Runner runner;
  auto [tx, rx] = common::channel<int>(1);
  // Fills the only slot, so the next send must wait.
  EXPECT_TRUE(tx.try_send(1));
  std::optional<std::expected<void, SendError>> waiting;
  runner.spawn("sender", [&, tx = tx]() mutable -> asio::awaitable<void> { waiting = co_await tx.send(2); });
  runner.poll();
  EXPECT_FALSE(waiting);
  rx.close();
  runner.poll();
  EXPECT_EQ(waiting, std::unexpected(SendError::Closed));
  EXPECT_TRUE(tx.is_closed());
  // Message 1 was queued before close, yet try_recv reports Disconnected, so a closed receiver
  // yields nothing more.
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Disconnected));
  EXPECT_EQ(runner.run(rx.recv()), std::unexpected(RecvError::Closed));
}

TEST(ChannelTest, WaitCompletesThroughTheExecutorAndCancelsWithoutTakingAnything) {
  asio::io_context ioc;
  auto [tx, rx] = common::channel<int>(4);
  std::optional<boost::system::error_code> result;
  // bind_executor makes the handler run through ioc, so a completion is seen only after polling.
  auto record = asio::bind_executor(ioc, [&](boost::system::error_code ec) { result = ec; });

  EXPECT_TRUE(tx.try_send(1));
  rx.async_wait(record);
  EXPECT_FALSE(result); // never completes inside the initiating call
  ioc.poll();
  EXPECT_EQ(result, boost::system::error_code());
  EXPECT_EQ(rx.size(), 1u); // a wait takes nothing
  EXPECT_EQ(rx.try_recv(), 1);

  result.reset();
  asio::cancellation_signal cancel;
  // The queue is empty again, so this wait stays pending until it is cancelled through the bound
  // slot.
  rx.async_wait(asio::bind_cancellation_slot(cancel.slot(), record));
  ioc.poll();
  EXPECT_FALSE(result);
  cancel.emit(asio::cancellation_type::terminal);
  // The earlier poll ran ioc out of work, which stops it, so restart is needed before polling
  // again.
  ioc.restart();
  ioc.poll();
  EXPECT_EQ(result, asio::error::operation_aborted);
  // A late cancellation of a finished wait is harmless.
  cancel.emit(asio::cancellation_type::terminal);
  // The channel still works after the cancelled wait.
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(ChannelTest, WaitingReceiverKeepsContextRunningUntilPlainThreadSends) {
  asio::io_context ioc;
  auto [tx, rx] = common::channel<int>(1);
  std::optional<std::expected<int, RecvError>> got;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
  // tx is moved into the thread, so once the thread ends no sender remains; the receiver must
  // still get 7 first.
  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.try_send(7));
  });
  ioc.run(); // returns only once the receiver has its message
  producer.join();
  EXPECT_EQ(got, 7);
}

// Plain threads and coroutines on a thread pool send into one small bounded channel; a coroutine
// receives until the channel closes. Every message arrives once, and each producer's in order.
TEST(ChannelTest, ManyProducersOnManyThreadsLoseNothing) {
  // Producer p sends p * PER_PRODUCER + i, so division gives the producer and the remainder gives
  // its sequence: 6001 is producer 2, message 1.
  constexpr int THREADS = 3;
  constexpr int COROUTINES = 3;
  constexpr int PER_PRODUCER = 3000;
  asio::thread_pool pool(4);
  // Capacity 3 is small, so senders often find the channel full and must wait or retry.
  auto [tx, rx] = common::channel<int>(3);

  // The last sequence number seen from each producer, -1 before any, so each producer's first
  // message must be 0; only the receiving coroutine touches it.
  std::vector<int> last(THREADS + COROUTINES, -1);
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  auto done = asio::co_spawn(
      pool,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto got = co_await rx.recv();
          // recv fails once every sender copy is gone and the queue is drained, which ends the
          // loop.
          if (!got) {
            co_return;
          }
          const int producer = *got / PER_PRODUCER;
          if (*got % PER_PRODUCER != last[producer] + 1) {
            in_order = false;
          }
          last[producer] = *got % PER_PRODUCER;
          ++received;
        }
      },
      asio::use_future);

  // Producers 0 to THREADS - 1 are plain threads, and the rest are coroutines.
  for (int p = THREADS; p < THREADS + COROUTINES; ++p) {
    asio::co_spawn(
        pool,
        [tx = tx, p]() mutable -> asio::awaitable<void> {
          for (int i = 0; i < PER_PRODUCER; ++i) {
            EXPECT_TRUE(co_await tx.send(p * PER_PRODUCER + i));
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int p = 0; p < THREADS; ++p) {
    threads.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < PER_PRODUCER; ++i) {
        // Plain threads cannot await, so they retry try_send while the channel is full.
        while (tx.try_send(p * PER_PRODUCER + i) == std::unexpected(TrySendError::Full)) {
          std::this_thread::yield();
        }
      }
    });
  }
  { auto gone = std::move(tx); }
  // With the test's own sender dropped, only the producers' copies keep the channel open.
  for (auto &thread : threads) {
    thread.join();
  }
  // Waits for the receiver to see the channel close, and rethrows any exception it ended with.
  done.get();
  pool.join();
  // 6 producers times 3000 messages gives 18000 in all.
  EXPECT_EQ(received, (THREADS + COROUTINES) * PER_PRODUCER);
  EXPECT_TRUE(in_order);
}

TEST(ChannelTest, ErrorTexts) {
  struct Case {
    std::string display;
    std::string debug;
    std::string expected_display;
    std::string expected_debug;
  };
  // Each error's display text, and its debug form, which is the enumerator's name.
  const Case cases[] = {
      {fmt::format("{}", SendError::Closed), debug(SendError::Closed), "sending on a closed channel", "Closed"},
      {fmt::format("{}", TrySendError::Full), debug(TrySendError::Full), "sending on a full channel", "Full"},
      {fmt::format("{}", TrySendError::Closed), debug(TrySendError::Closed), "sending on a closed channel", "Closed"},
      {fmt::format("{}", RecvError::Closed), debug(RecvError::Closed), "receiving on a closed channel", "Closed"},
      {fmt::format("{}", TryRecvError::Empty), debug(TryRecvError::Empty), "receiving on an empty channel", "Empty"},
      {fmt::format("{}", TryRecvError::Disconnected), debug(TryRecvError::Disconnected),
       "receiving on an empty and disconnected channel", "Disconnected"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.display, c.expected_display);
    EXPECT_EQ(c.debug, c.expected_debug);
  }
}

} // namespace
