#include "kestrom/api/task_slot.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "sim/log_capture.hpp"
#include "test_support/runner.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;

// A task that throws ends its slot like one that returns, with the join error logged instead of
// a result.
TEST(TaskSlotTest, ATaskThatThrowsIsCollectedWithItsJoinError) {
  test_support::Runner runner;
  sim::LogCapture log("miner_utils::api");
  TaskSlot slot("cmd");
  start_in_slot(slot, runner.io().get_executor(), "start", [](common::Sender<bool>) -> asio::awaitable<Outcome> {
    throw std::runtime_error("broken command");
    co_return Outcome{};
  });
  // Still pending until the task's end has come through.
  EXPECT_TRUE(runner.run_until([&] { return runner.run(wait_last_cmd(slot)).has_value(); }));
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{"cmd thread join failed with error: broken command"});
  EXPECT_FALSE(slot.result);
  EXPECT_FALSE(slot.done);
  EXPECT_FALSE(slot.task);
  EXPECT_EQ(slot.command, "start");
}

} // namespace
} // namespace kestrom::api
