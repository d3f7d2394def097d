/*
 * Checks that lowering a worker thread for requests sets its niceness to the process niceness plus
 * REQUEST_NICENESS, capped at 19. It also checks that a second call does not lower it further, and
 * that neither the process nor the calling thread is changed.
 */
#include "platform/thread_priority.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(ThreadPriorityTest, ARequestThreadRunsBelowTheProcessWhichKeepsItsOwn) {
  const auto process = platform::process_niceness();
  ASSERT_TRUE(process.has_value());
  // Linux niceness ends at 19, so a process already near the bottom only reaches 19.
  const int lowered = std::min(*process + platform::REQUEST_NICENESS, 19);
  std::expected<int, platform::Error> once;
  std::expected<int, platform::Error> twice;
  std::thread([&] {
    ASSERT_TRUE(platform::lower_this_thread_for_requests().has_value());
    once = platform::this_thread_niceness();
    // Called again on the same thread: the expected value is still `lowered`, not a second step
    // down.
    ASSERT_TRUE(platform::lower_this_thread_for_requests().has_value());
    twice = platform::this_thread_niceness();
  }).join();
  EXPECT_EQ(once, lowered);
  EXPECT_EQ(twice, lowered);
  // Read after join, from the main thread.
  EXPECT_EQ(platform::process_niceness(), *process);
  EXPECT_EQ(platform::this_thread_niceness(), *process);
}

} // namespace
