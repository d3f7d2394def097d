#include "common/log.hpp"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

constexpr std::string_view TARGET = "common::log_test";

// Built at compile time, as every file's is.
constinit const common::Log log{TARGET};

// A file's Log writes through its target's logger: the sinks and level set on that logger, before
// or after the Log's first line, are the ones its lines reach, from any thread.
TEST(Log, WritesThroughTheLoggerOfItsTarget) {
  auto target = common::logger(TARGET);
  const auto previous = target->sinks();
  std::ostringstream out;
  target->sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(out)};
  target->sinks().front()->set_pattern("%n %l %v");
  target->set_level(spdlog::level::info);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] { log->info("first"); });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(log.operator->(), target.get());
  log->debug("below the level");
  target->set_level(spdlog::level::debug);
  log->debug("then above it");

  EXPECT_EQ(out.str(), "common::log_test info first\n"
                       "common::log_test info first\n"
                       "common::log_test info first\n"
                       "common::log_test info first\n"
                       "common::log_test debug then above it\n");
  target->sinks() = previous;
}

} // namespace
