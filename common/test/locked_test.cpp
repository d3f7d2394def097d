/*
 * Tests common::Locked, whose write runs an update under exclusion and returns its result, and
 * whose read returns a copy or the result of a function. Four threads each push 2000 distinct
 * numbers, so a lost update would leave fewer than 8000.
 */
#include "common/locked.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LockedTest, ConcurrentUpdatesAreNeverLost) {
  common::Locked<std::vector<int>> numbers;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&numbers, t] {
      for (int i = 0; i < 2000; ++i) {
        numbers.write([&](std::vector<int> &v) { v.push_back(t * 2000 + i); });
        // A copy taken while others write is always a whole vector.
        const auto copy = numbers.read();
        EXPECT_LE(copy.size(), 8000u);
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(numbers.read().size(), 8000u);
  EXPECT_EQ(numbers.read([](const std::vector<int> &v) { return v.size(); }), 8000u);
}

TEST(LockedTest, WriteReturnsTheUpdatesResult) {
  common::Locked<int> value(41);
  // write returns what the update returns: 41 incremented gives 42.
  EXPECT_EQ(value.write([](int &v) { return ++v; }), 42);
  EXPECT_EQ(value.read(), 42);
}

} // namespace
