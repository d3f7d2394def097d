/*
 * Tests common::spawn through its completion handler and the text it logs. A task that ends
 * normally hands the handler a null exception, and one that throws hands it a non-null one and
 * logs an error line. A task that ends by terminal cancellation calls the handler and logs
 * nothing. The fixture sends the TARGET logger to `out_` with the pattern "%l %v", so the log is
 * compared as plain text, and puts the earlier sinks back when the test ends.
 */
#include "common/spawn.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The logger's name, also given as the first part of each spawned task's name.
constexpr std::string_view TARGET = "common::spawn_test";

asio::awaitable<void> ends() { co_return; }
// The unreachable co_return makes this a coroutine, so the throw happens inside the spawned task.
// The quotes in the message check that the log copies the text as it is.
asio::awaitable<void> throws() {
  throw std::runtime_error("lost \"the\" board");
  co_return;
}
// Waits an hour, so within a test only cancellation can end it.
asio::awaitable<void> waits() {
  common::Timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
}

class SpawnTest : public ::testing::Test {
protected:
  SpawnTest() {
    auto log = common::logger(TARGET);
    previous_ = log->sinks();
    log->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)};
    log->sinks().front()->set_pattern("%l %v");
    log->set_level(spdlog::level::trace);
  }
  // Puts the earlier sinks back so later tests do not write into this fixture's freed stream.
  ~SpawnTest() override { common::logger(TARGET)->sinks() = previous_; }

  std::ostringstream out_;
  std::vector<spdlog::sink_ptr> previous_;
  asio::io_context io_;
};

TEST_F(SpawnTest, AnEscapedExceptionIsLoggedWithTheTaskName) {
  std::vector<bool> ends_heard;
  const auto heard = [&](const std::exception_ptr &e) { ends_heard.push_back(e != nullptr); };
  common::spawn(io_.get_executor(), {std::string(TARGET), "quiet"}, ends(), heard);
  common::spawn(io_.get_executor(), {std::string(TARGET), "board"}, throws(), heard);
  io_.run();
  // The quiet task is expected to report first, with no exception, and the throwing one second.
  EXPECT_EQ(ends_heard, (std::vector<bool>{false, true}));
  EXPECT_EQ(out_.str(), "error task board failed: lost \"the\" board\n");
}

TEST_F(SpawnTest, ACancelledTaskIsNoFailure) {
  asio::cancellation_signal cancel;
  bool ended = false;
  common::spawn(
      io_.get_executor(), {std::string(TARGET), "waiter"}, waits(), [&](const std::exception_ptr &) { ended = true; },
      cancel.slot());
  // poll starts the task and stops once it waits on the timer, so the cancellation below reaches a
  // waiting task and not one that has not started.
  io_.poll();
  cancel.emit(asio::cancellation_type::terminal);
  io_.run();
  EXPECT_TRUE(ended);
  // An empty log is how the test checks that cancellation is not reported as a failure.
  EXPECT_EQ(out_.str(), "");
}

} // namespace
