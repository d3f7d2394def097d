#include "platform/blocking.hpp"

#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

// A result without a default value must still come through.
struct Reading {
  explicit Reading(std::thread::id id) : worker(id) {}
  std::thread::id worker;
};

TEST(BlockingTest, WorkRunsOnThePoolAndTheTaskResumesOnItsOwnThread) {
  boost::asio::io_context context;
  boost::asio::thread_pool pool(1);
  std::optional<Reading> reading;
  std::thread::id resumed_on;
  auto task = [&]() -> boost::asio::awaitable<void> {
    reading = co_await platform::run_blocking(pool.get_executor(), [] { return Reading(std::this_thread::get_id()); });
    co_await platform::sleep_for(std::chrono::milliseconds(1));
    resumed_on = std::this_thread::get_id();
  };
  auto done = boost::asio::co_spawn(context, task, boost::asio::use_future);
  context.run();
  done.get();
  ASSERT_TRUE(reading);
  EXPECT_NE(reading->worker, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  pool.join();
}

} // namespace
