/*
 * Tests opening and installing a run's log outputs under a scratch root, at a fixed START: a
 * console sink alone or with a file sink named by the run stamp, pruning of older runs when the
 * file is on, rolling of the current file past a size given in mebibytes, console colouring, and
 * the one-time install as the process logger. Lines are compared whole, so START and the fixture's
 * UTC make their text known.
 */
#include "miner_utils/logging/logging.hpp"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "common/log.hpp"
#include "log_root.hpp"
#include "miner_utils/logging/sinks.hpp"

namespace miner_utils::logging {
namespace {

using std::chrono::system_clock;

const auto START = system_clock::from_time_t(1709622542); // 2024-03-05 07:09:02 UTC
const std::string STAMP = "2024-03-05_07-09-02";
const std::string CURRENT = STAMP + ".curr.log";
// A roll renames the current file to this one name, replacing any chunk already there.
const std::string ROLLED = STAMP + ".0.log";

// The file line of a record logged at START.
std::string line(std::string_view target, std::string_view level, std::string_view message) {
  return fmt::format("\x1b[1;30m[2024-03-05 07:09:02]\x1b[1;0m[{}][{}] - {}\n", target, level, message);
}

class LoggingTest : public testing::LogRoot {
protected:
  LogOutputs open(bool log_file, std::uint64_t log_size = 1, std::size_t log_num = 2) {
    auto outputs = open_log_outputs({log_file, log_size, log_num, START}, out_);
    EXPECT_TRUE(outputs) << (outputs ? "" : debug(outputs.error()));
    // On failure the expectation records it and an empty LogOutputs lets the test go on.
    return outputs ? std::move(*outputs) : LogOutputs{};
  }

  // Logs through the file output only, at START, so lines are known.
  static void log_to_file(const LogOutputs &outputs, std::string_view target, std::string_view message) {
    const spdlog::details::log_msg msg(START, {}, target, spdlog::level::info, message);
    // With a log file there are two sinks and the last one writes the file.
    outputs.sinks.back()->log(msg);
  }

  std::ostringstream out_;
};

TEST_F(LoggingTest, WithoutLogFileOnlyTheFolderIsMade) {
  log_file("2024-01-01_00-00-00.curr.log", "earlier run");
  // log_num 0 would prune every run, yet without a file nothing is pruned and nothing is reported.
  const auto outputs = open(false, 1, 0);
  EXPECT_EQ(outputs.sinks.size(), 1U);
  EXPECT_TRUE(exists("2024-01-01_00-00-00.curr.log")) << "nothing is pruned";
  EXPECT_FALSE(exists(CURRENT));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(outputs.handle.stamp, STAMP);

  std::filesystem::remove_all(log_dir());
  (void)open(false);
  EXPECT_TRUE(std::filesystem::is_directory(log_dir()));
}

TEST_F(LoggingTest, LogFileIsNamedByTheRunStartAndExistsAtOnce) {
  log_file("2024-01-01_00-00-00.curr.log", "old", 1);
  log_file("2024-01-01_00-00-00.0.log", "old chunk", 1);
  log_file("2024-01-02_00-00-00.curr.log", "newer", 2);
  // log_num 2 leaves one older run: the oldest goes with its chunk, which writes the one "path
  // exists" line, and the new run's file is created empty before any record.
  const auto outputs = open(true, 3, 2);
  EXPECT_EQ(outputs.sinks.size(), 2U);
  EXPECT_EQ(read(CURRENT), "");
  EXPECT_FALSE(exists("2024-01-01_00-00-00.curr.log"));
  EXPECT_FALSE(exists("2024-01-01_00-00-00.0.log"));
  EXPECT_TRUE(exists("2024-01-02_00-00-00.curr.log"));
  EXPECT_EQ(out_.str(), "path exists\n");
  EXPECT_EQ(outputs.handle.roll_pattern, (log_dir() / (STAMP + ".{}.log")).string());
  EXPECT_EQ(outputs.handle.size_limit, 3U * 1048576U);

  log_to_file(outputs, "kestrom::hashboard", "first");
  log_to_file(outputs, "stratum", "second");
  EXPECT_EQ(read(CURRENT), line("kestrom::hashboard", "INFO", "first") + line("stratum", "INFO", "second"));
}

TEST_F(LoggingTest, SecondStartInTheSameSecondAppends) {
  log_file(CURRENT, "earlier\n", 1709622542);
  // Same stamp as an existing file: it is opened for appending, not truncated.
  const auto outputs = open(true);
  log_to_file(outputs, "kestrom", "again");
  EXPECT_EQ(read(CURRENT), "earlier\n" + line("kestrom", "INFO", "again"));
}

TEST_F(LoggingTest, SizeLimitSaturates) {
  EXPECT_EQ(size_limit(0), 0U);
  EXPECT_EQ(size_limit(1), 1048576U);
  // Bytes are mebibytes × 2^20 with saturation: (2^44 − 1) × 2^20 = 2^64 − 2^20, one mebibyte
  // short of the top, while 2^44 × 2^20 would be 2^64 and so gives the maximum.
  EXPECT_EQ(size_limit((std::uint64_t{1} << 44) - 1), std::numeric_limits<std::uint64_t>::max() - 1048575U);
  EXPECT_EQ(size_limit(std::uint64_t{1} << 44), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(size_limit(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(LoggingTest, ZeroSizeRollsEveryRecord) {
  // With a zero limit each record is written and then rolled, each roll replacing the previous
  // chunk.
  const auto outputs = open(true, 0);
  log_to_file(outputs, "a", "one");
  EXPECT_FALSE(exists(CURRENT));
  EXPECT_EQ(read(ROLLED), line("a", "INFO", "one"));
  log_to_file(outputs, "a", "two");
  EXPECT_FALSE(exists(CURRENT));
  EXPECT_EQ(read(ROLLED), line("a", "INFO", "two"));
}

TEST_F(LoggingTest, RollsOnlyPastTheLimitCountingTheOldLength) {
  const auto one = line("t", "INFO", "m");
  // Starts with one record's worth; the limit holds exactly two records.
  log_file(CURRENT, one, 1709622542);
  log_file(ROLLED, "previous chunk", 1);
  auto sink = RollingFileSink::open(log_dir() / CURRENT, log_dir() / ROLLED, 2 * one.size());
  ASSERT_TRUE(sink);
  // The old length counts: the first record brings the file to exactly two records, which stays;
  // the second makes three, past the limit, so the whole file becomes the chunk after that record
  // is written, and the third starts a new current file.
  const spdlog::details::log_msg msg(START, {}, "t", spdlog::level::info, "m");
  (*sink)->log(msg);
  EXPECT_EQ(read(CURRENT), one + one) << "at the limit, not past it";
  EXPECT_EQ(read(ROLLED), "previous chunk");
  (*sink)->log(msg);
  EXPECT_FALSE(exists(CURRENT));
  EXPECT_EQ(read(ROLLED), one + one + one) << "the record that crosses the limit is written whole";
  (*sink)->log(msg);
  EXPECT_EQ(read(CURRENT), one);
}

TEST_F(LoggingTest, FileThatCannotBeOpened) {
  std::filesystem::create_directories(log_dir() / CURRENT);
  const auto outputs = open_log_outputs({true, 1, 2, START}, out_);
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().kind, LoggingError::Kind::OpenFile);
  // A folder in place of the current file makes opening fail, with the system's error code kept.
  EXPECT_EQ(outputs.error().code, std::errc::is_a_directory);
}

TEST_F(LoggingTest, FolderThatCannotBeMade) {
  std::filesystem::create_directories(platform::path("/root"));
  // A plain file where the log folder should be stops the folder being made.
  ASSERT_TRUE(common::write_file_atomic(platform::path("/root/.logs"), "a file"));
  const auto outputs = open_log_outputs({false, 1, 2, START}, out_);
  ASSERT_FALSE(outputs);
  EXPECT_EQ(outputs.error().kind, LoggingError::Kind::CreateDir);
}

TEST_F(LoggingTest, ConsoleColoursOnlyWhenAsked) {
  for (const bool colour : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ConsoleSink sink(fds[1], colour);
    // Even uncoloured output keeps the escape codes around the time, as line() shows.
    sink.set_pattern("%v ignored"); // the layout is fixed
    sink.log(spdlog::details::log_msg(START, {}, "psu::bitmain", spdlog::level::warn, "voltage"));
    ::close(fds[1]);
    char buffer[256];
    const auto n = ::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    ASSERT_GT(n, 0);
    const std::string level = colour ? "\x1b[0;33mWARN\x1b[0m" : "WARN";
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), line("psu::bitmain", level, "voltage"));
  }
}

// Installing is once per process, so it runs in a child.
TEST_F(LoggingTest, InstallReachesEveryLoggerOnce) {
  // Loggers made before and after install both reach the file, the default logger writes an empty
  // target, trace is filtered at the debug level, and a second setup fails as AlreadyInstalled.
  // Exit codes 3 to 5 mark which step failed and 6 a wrong file; std::_Exit leaves the child
  // without running exit handlers.
  EXPECT_EXIT(
      {
        const auto early = common::logger("early::target");
        auto outputs = open_log_outputs({true, 1, 2, START}, out_);
        if (!outputs) {
          std::_Exit(3);
        }
        const auto handle = install_logger(std::move(*outputs), spdlog::level::debug);
        if (!handle || handle->stamp != STAMP) {
          std::_Exit(4);
        }
        early->debug("from before");
        early->trace("below the level");
        common::logger("late::target")->info("from after");
        spdlog::info("default");
        const auto again = setup_logging(spdlog::level::info, true, 1, 2);
        if (again || again.error().kind != LoggingError::Kind::AlreadyInstalled) {
          std::_Exit(5);
        }
        const auto text = read(CURRENT);
        const bool ok = text.find("from before") != std::string::npos && text.find("below") == std::string::npos &&
                        text.find("[late::target][INFO] - from after\n") != std::string::npos &&
                        text.find("[][INFO] - default\n") != std::string::npos;
        std::fprintf(stderr, "%s", ok ? "installed" : text.c_str());
        std::_Exit(ok ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "installed");
}

} // namespace
} // namespace miner_utils::logging
