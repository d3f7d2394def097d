#include "platform/blocking.hpp"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/runner.hpp"

namespace {

// A result without a default value must still come through.
struct Reading {
  explicit Reading(std::thread::id id) : worker(id) {}
  std::thread::id worker;
};

TEST(BlockingTest, WorkRunsOnThePoolAndTheTaskResumesOnItsOwnThread) {
  test_support::Runner runner;
  std::optional<Reading> reading;
  std::thread::id resumed_on;
  auto task = [&]() -> boost::asio::awaitable<void> {
    reading = co_await platform::run_blocking(runner.blocking(), [] { return Reading(std::this_thread::get_id()); });
    co_await platform::sleep_for(std::chrono::milliseconds(1));
    resumed_on = std::this_thread::get_id();
  };
  runner.run(task());
  ASSERT_TRUE(reading);
  EXPECT_NE(reading->worker, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

} // namespace
