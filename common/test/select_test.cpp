/*
 * Tests common::select and select_fair, which await several branches, each a channel receive or a
 * timer named by on<>, and complete with the first ready one. The result is read by the winning
 * branch's name through name(), is<>() and get<>(). When several branches are ready, plain select
 * takes the earliest argument, while the fair form lets each win now and then. Losing branches
 * take nothing: a message stays queued, and a cancelled select leaves the channel untouched. The
 * last test checks this under load from producers on several threads.
 */
#include "common/select.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "test_support/runner.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using common::RecvError;

namespace {

enum class Src { A, B, C, Timer };
using common::on;

// The name of the branch that won, for tasks whose result must have a default value.
template <typename Selected> asio::awaitable<Src> winner(asio::awaitable<Selected> select) {
  // The selected value is dropped, and only the name of the winning branch is returned.
  const auto got = co_await std::move(select);
  co_return got.name();
}

TEST(SelectTest, TakesFromFirstReadyBranchInArgumentOrder) {
  test_support::Runner runner;
  auto [a_tx, a] = common::channel<int>(4);
  auto [b_tx, b] = common::unbounded_channel<std::string>();
  EXPECT_TRUE(a_tx.try_send(1));
  EXPECT_TRUE(b_tx.try_send("two"));

  // Both channels hold a message, so argument order decides: A is listed first and wins, and b's
  // message stays queued.
  auto got = runner.run(common::select(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b))));
  ASSERT_EQ(got.name(), Src::A);
  EXPECT_EQ(got.get<Src::A>(), 1);
  EXPECT_EQ(b.size(), 1u);

  // An elapsed timer listed first wins over a queued message; the message stays.
  auto timed = runner.run(common::select(on<Src::Timer>(common::after(0ms)), on<Src::B>(common::recv(b))));
  EXPECT_EQ(timed.name(), Src::Timer);
  EXPECT_EQ(b.size(), 1u);

  // a is now empty, so B is the only ready branch even though A is listed first.
  got = runner.run(common::select(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b))));
  ASSERT_EQ(got.name(), Src::B);
  EXPECT_EQ(got.get<Src::B>(), "two");
}

// The name, not the place, says which branch won: listing the branches the other way round reads
// the same result.
TEST(SelectTest, ResultIsReadByNameWhateverTheArgumentOrder) {
  test_support::Runner runner;
  auto [a_tx, a] = common::channel<int>(4);
  auto [b_tx, b] = common::unbounded_channel<std::string>();
  EXPECT_TRUE(b_tx.try_send("two"));
  // Only b holds a message, so B wins in both argument orders.
  auto forward = runner.run(common::select(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b))));
  EXPECT_TRUE(b_tx.try_send("three"));
  auto backward = runner.run(common::select(on<Src::B>(common::recv(b)), on<Src::A>(common::recv(a))));
  ASSERT_TRUE(forward.is<Src::B>());
  ASSERT_TRUE(backward.is<Src::B>());
  EXPECT_EQ(forward.get<Src::B>(), "two");
  EXPECT_EQ(backward.get<Src::B>(), "three");
}

// With every branch ready each time, a fair select lets each of them win now and then.
TEST(SelectTest, FairSelectLetsEveryReadyBranchWin) {
  test_support::Runner runner;
  auto [a_tx, a] = common::unbounded_channel<int>();
  auto [b_tx, b] = common::unbounded_channel<int>();
  std::map<Src, int> wins;
  // Each of the 200 rounds has all three branches ready; a select that always took the first
  // branch would give A every win.
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(a_tx.try_send(i));
    EXPECT_TRUE(b_tx.try_send(i));
    auto got = runner.run(common::select_fair(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b)),
                                              on<Src::Timer>(common::after(0ms))));
    ++wins[got.name()];
  }
  EXPECT_GT(wins[Src::A], 0);
  EXPECT_GT(wins[Src::B], 0);
  EXPECT_GT(wins[Src::Timer], 0);
}

TEST(SelectTest, RecvWithinGivesTheMessageOrNothingOnceTheLimitPassed) {
  test_support::Runner runner;
  auto [tx, rx] = common::channel<int>(1);
  // On an empty channel the 5 ms limit passes, and the result is an empty optional.
  EXPECT_FALSE(runner.run(common::recv_within(rx, 5ms)).has_value());
  EXPECT_TRUE(tx.try_send(4));
  // A queued message comes back at once, wrapped as an optional holding an expected, without
  // waiting for the hour.
  EXPECT_EQ(runner.run(common::recv_within(rx, 1h)), (std::optional<std::expected<int, RecvError>>(4)));
  { auto gone = std::move(tx); }
  // Once the only sender is gone, the receive reports Closed inside the optional, again without
  // waiting for the limit.
  EXPECT_EQ(runner.run(common::recv_within(rx, 1h)),
            (std::optional<std::expected<int, RecvError>>(std::unexpected(RecvError::Closed))));
}

TEST(SelectTest, TimerWinsWithoutTakingALaterMessage) {
  test_support::Runner runner;
  auto [tx, rx] = common::channel<int>(1);
  // Nothing is sent, so the 10 ms timer wins with an Elapsed value.
  auto got = runner.run(common::select(on<Src::A>(common::recv(rx)), on<Src::Timer>(common::after(10ms))));
  ASSERT_EQ(got.name(), Src::Timer);
  EXPECT_EQ(got.get<Src::Timer>(), common::Elapsed{});
  // A message sent after the timer won is still there for the next select, so the losing receive
  // took nothing.
  EXPECT_TRUE(tx.try_send(5));
  got = runner.run(common::select(on<Src::A>(common::recv(rx)), on<Src::Timer>(common::after(1h))));
  ASSERT_EQ(got.name(), Src::A);
  EXPECT_EQ(got.get<Src::A>(), 5);
}

TEST(SelectTest, ClosedChannelIsReady) {
  test_support::Runner runner;
  auto [tx, rx] = common::channel<int>(1);
  { auto gone = std::move(tx); }
  // With every sender dropped, the receive is ready at once with Closed and beats the one-hour
  // timer that is listed first.
  auto got = runner.run(common::select(on<Src::Timer>(common::after(1h)), on<Src::A>(common::recv(rx))));
  ASSERT_EQ(got.name(), Src::A);
  EXPECT_EQ(got.get<Src::A>(), std::unexpected(RecvError::Closed));
}

TEST(SelectTest, WakesForMessageFromAnotherThread) {
  test_support::Runner runner;
  auto [a_tx, a] = common::channel<int>(1);
  auto [b_tx, b] = common::channel<int>(1);
  // The send happens on another thread after 10 ms, while select is already waiting, so the
  // wake-up has to cross threads.
  std::thread producer([&b_tx] {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(b_tx.try_send(9));
  });
  auto got = runner.run(
      common::select(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b)), on<Src::Timer>(common::after(1h))));
  producer.join();
  ASSERT_EQ(got.name(), Src::B);
  EXPECT_EQ(got.get<Src::B>(), 9);
}

TEST(SelectTest, TimerBranchFollowsAMovedExpiry) {
  asio::io_context ioc;
  auto [tx, rx] = common::channel<int>(1);
  common::Timer deadline(ioc, 1h);
  auto got =
      asio::co_spawn(ioc, winner(common::select(on<Src::A>(common::recv(rx)), on<Src::Timer>(common::timer(deadline)))),
                     asio::use_future);
  // poll starts the select, so its timer branch is waiting on the one-hour expiry.
  ioc.poll();
  // Moving the expiry cancels the pending wait; select must go on waiting for the new expiry.
  deadline.expires_after(20ms);
  ioc.run();
  EXPECT_EQ(got.get(), Src::Timer);
  // The timer won only after its new expiry, so the clock has passed it.
  EXPECT_LE(deadline.expiry(), common::Clock::now());
}

TEST(SelectTest, CancelledSelectThrowsAndTakesNothing) {
  asio::io_context ioc;
  auto [tx, rx] = common::channel<int>(1);
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  asio::co_spawn(ioc, winner(common::select(on<Src::A>(common::recv(rx)), on<Src::Timer>(common::after(1h)))),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) { error = e; }));
  ioc.poll();
  // The select is cancelled while both branches wait, and it ends with operation_aborted.
  cancel.emit(asio::cancellation_type::terminal);
  ioc.run();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error &e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The receive branch was withdrawn, so the one-slot channel still accepts a message and a plain
  // try_recv gets it back.
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(rx.try_recv(), 3);
}

// Producers on plain threads and coroutines on a thread pool send numbered messages into three
// channels; one consumer loops on select with a short competing timer, so timers win while
// messages arrive. Every message must be counted exactly once.
TEST(SelectTest, LosesAndDuplicatesNothingUnderContention) {
  constexpr int PER_PRODUCER = 1000;
  constexpr int PRODUCERS_PER_CHANNEL = 4; // half plain threads, half coroutines
  // 3 channels × 4 producers × 1000 = 12000 distinct numbers, each of which is also an index into
  // seen.
  constexpr int TOTAL = 3 * PRODUCERS_PER_CHANNEL * PER_PRODUCER;

  asio::thread_pool pool(4);
  // Small capacities make senders run into a full channel often; c has no bound.
  auto [a_tx, a] = common::channel<int>(2);
  auto [b_tx, b] = common::channel<int>(1);
  auto [c_tx, c] = common::unbounded_channel<int>();
  std::vector<common::Sender<int>> senders{a_tx, b_tx, c_tx};

  std::vector<int> seen(TOTAL, 0);
  int received = 0;
  int timeouts = 0;
  bool closed = false;
  auto take = [&](const std::expected<int, RecvError> &value) {
    if (value) {
      ++seen.at(*value);
      ++received;
    } else {
      closed = true; // the test keeps a sender of each channel alive
    }
  };
  // got.template get is needed because the type of got depends on the generic lambda's parameter.
  auto count = [&](const auto &got) {
    switch (got.name()) {
    case Src::A: take(got.template get<Src::A>()); break;
    case Src::B: take(got.template get<Src::B>()); break;
    case Src::C: take(got.template get<Src::C>()); break;
    case Src::Timer: ++timeouts; break;
    }
  };
  auto consumer = asio::co_spawn(
      pool,
      [&]() -> asio::awaitable<void> {
        // Half the rounds list the timer first, so that it also wins while messages are queued.
        for (int round = 0; received < TOTAL && !closed; ++round) {
          if (round % 2 == 0) {
            // The 20 µs timers make timeouts common while producers pause, so the timer often wins
            // between messages.
            count(co_await common::select(on<Src::A>(common::recv(a)), on<Src::B>(common::recv(b)),
                                          on<Src::C>(common::recv(c)), on<Src::Timer>(common::after(20us))));
          } else {
            count(co_await common::select(on<Src::Timer>(common::after(20us)), on<Src::A>(common::recv(a)),
                                          on<Src::B>(common::recv(b)), on<Src::C>(common::recv(c))));
          }
        }
      },
      asio::use_future);

  std::vector<std::thread> threads;
  for (int channel = 0; channel < 3; ++channel) {
    for (int p = 0; p < PRODUCERS_PER_CHANNEL; ++p) {
      // Producer p of a channel sends first to first + 999, where first = (channel × 4 + p) ×
      // 1000; for example, channel 2, producer 3 sends 11000 to 11999.
      const int first = (channel * PRODUCERS_PER_CHANNEL + p) * PER_PRODUCER;
      auto tx = senders[channel];
      // Even p are plain threads that spin on try_send while the channel is Full; odd p are pool
      // coroutines that await send.
      if (p % 2 == 0) {
        threads.emplace_back([tx = std::move(tx), first]() mutable {
          for (int i = 0; i < PER_PRODUCER; ++i) {
            // Yielding while the channel is Full gives the consumer time to drain it.
            while (tx.try_send(first + i) == std::unexpected(common::TrySendError::Full)) {
              std::this_thread::yield();
            }
            // Sleeping after every second message spreads the sends out, so timeouts interleave
            // with messages.
            if (i % 2 == 0) {
              std::this_thread::sleep_for(1ms);
            }
          }
        });
      } else {
        asio::co_spawn(
            pool,
            [tx = std::move(tx), first]() mutable -> asio::awaitable<void> {
              common::Timer pause(co_await asio::this_coro::executor);
              for (int i = 0; i < PER_PRODUCER; ++i) {
                auto sent = co_await tx.send(first + i);
                EXPECT_TRUE(sent);
                if (i % 2 == 0) {
                  pause.expires_after(1ms);
                  co_await pause.async_wait(asio::use_awaitable);
                }
              }
            },
            asio::detached);
      }
    }
  }
  for (auto &thread : threads) {
    thread.join();
  }
  // consumer.get waits until all TOTAL messages are counted and rethrows anything the consumer
  // threw.
  consumer.get();
  // pool.join then waits for the coroutine producers to finish.
  pool.join();

  int wrong = 0;
  for (int times : seen) {
    // A count other than one means a message was lost or duplicated.
    wrong += times != 1 ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(closed);
  // The timeout count is recorded as a property rather than checked, since it depends on timing.
  RecordProperty("timeouts", timeouts);
}

} // namespace
