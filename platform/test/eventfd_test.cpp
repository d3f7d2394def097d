/*
 * Tests that EventFd signals add into one counter, that read returns the sum and resets it (0 with
 * a zero timeout when nothing is pending), that duplicate shares the counter, and that read blocks
 * until signalled.
 */
#include "platform/eventfd.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

TEST(EventFdTest, SignalsAddUpAndReadResets) {
  auto event = platform::EventFd::create();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->read(milliseconds(0)).value(), 0u);
  ASSERT_TRUE(event->signal());
  ASSERT_TRUE(event->signal(2));
  // 1 + 2 gives 3; the next read finds the counter back at 0.
  EXPECT_EQ(event->read(milliseconds(0)).value(), 3u);
  EXPECT_EQ(event->read(milliseconds(0)).value(), 0u);
}

TEST(EventFdTest, DuplicateSharesTheCounterAndOutlivesTheOriginal) {
  auto event = platform::EventFd::create();
  ASSERT_TRUE(event);
  auto copy = event->duplicate();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->fd(), event->fd());
  ASSERT_TRUE(copy->signal());
  EXPECT_EQ(event->read(milliseconds(0)).value(), 1u);

  // The moved-to object reads what the duplicate signals, so the counter survives the move.
  auto moved = std::move(*event);
  ASSERT_TRUE(copy->signal(5));
  EXPECT_EQ(moved.read(milliseconds(0)).value(), 5u);
}

TEST(EventFdTest, ReadWaitsForASignalFromAnotherThread) {
  auto event = platform::EventFd::create();
  ASSERT_TRUE(event);
  std::thread signaller([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(event->signal());
  });
  EXPECT_EQ(event->read(milliseconds(5000)).value(), 1u);
  signaller.join();
}

} // namespace
