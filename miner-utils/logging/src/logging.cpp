/*
 * Turns the logging options into installed spdlog outputs in two stages. open_log_outputs creates
 * the directory, prunes old runs when files are wanted, and builds a console sink and, with
 * log_file, a rolling file sink. install_logger then gives those sinks and the level to the
 * default logger and to every registered logger. setup_logging chains the two with the current
 * time and standard output, and the installed flag limits installation to one per process.
 */
#include "miner_utils/logging/logging.hpp"

#include <atomic>
#include <iostream>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "miner_utils/logging/line.hpp"
#include "miner_utils/logging/log_files.hpp"
#include "miner_utils/logging/sinks.hpp"

namespace miner_utils::logging {
namespace {

using Kind = LoggingError::Kind;

// Set by the first install_logger and never cleared; exchange lets only one caller win, even when
// two calls race.
std::atomic<bool> installed{false};

std::expected<void, LoggingError> create_log_dir() {
  std::error_code error;
  std::filesystem::create_directories(log_dir(), error);
  if (error) {
    return std::unexpected(LoggingError{Kind::CreateDir, log_dir().string(), error});
  }
  return {};
}

} // namespace

std::uint64_t size_limit(std::uint64_t log_size) {
  constexpr std::uint64_t MIB = 1048576;
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The bound is checked before multiplying so the product cannot wrap: log_size 1 gives 1048576,
  // and anything above MAX / MIB (2^44 - 1) gives MAX.
  return log_size > MAX / MIB ? MAX : log_size * MIB;
}

spdlog::level::level_enum level_for_verbosity(std::size_t verbose) {
  switch (verbose) {
  case 0: return spdlog::level::info;
  case 1: return spdlog::level::debug;
  default: return spdlog::level::trace;
  }
}

std::expected<LogOutputs, LoggingError> open_log_outputs(const LogOptions &options, std::ostream &out) {
  if (auto created = create_log_dir(); !created) {
    return std::unexpected(std::move(created.error()));
  }
  if (options.log_file) {
    auto pruned = prune_log_files(options.log_num, out);
    // Flushed before a possible error return, so the "path exists" lines already written reach the
    // stream either way.
    out.flush();
    if (!pruned) {
      return std::unexpected(std::move(pruned.error()));
    }
  }
  LogOutputs outputs;
  auto &handle = outputs.handle;
  // The stamp comes from options.start, so the file names match the moment the run began.
  handle.stamp = run_stamp(local_time(options.start));
  // The doubled braces leave a literal {} in the pattern, giving a name such as
  // 2024-03-05_07-09-02.{}.log.
  handle.roll_pattern = (log_dir() / fmt::format("{}.{{}}.log", handle.stamp)).string();
  // The level is coloured only when standard output is a terminal.
  outputs.sinks.push_back(std::make_shared<ConsoleSink>(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1));
  if (options.log_file) {
    // Without log_file, size_limit stays 0 in the handle.
    handle.size_limit = size_limit(options.log_size);
    // The folder may have gone since the start of set-up.
    if (auto created = create_log_dir(); !created) {
      return std::unexpected(std::move(created.error()));
    }
    const auto current = current_file(handle.stamp);
    auto file = RollingFileSink::open(current, rolled_file(handle.stamp), handle.size_limit);
    if (!file) {
      return std::unexpected(LoggingError{Kind::OpenFile, current.string(), file.error()});
    }
    outputs.sinks.push_back(std::move(*file));
  }
  return outputs;
}

std::expected<LogHandle, LoggingError> install_logger(LogOutputs outputs, spdlog::level::level_enum level) {
  if (installed.exchange(true)) {
    return std::unexpected(LoggingError{Kind::AlreadyInstalled, {}, {}});
  }
  // The empty name is the target written for records logged through this logger, so their lines
  // show [].
  auto root = std::make_shared<spdlog::logger>("", outputs.sinks.begin(), outputs.sinks.end());
  root->set_level(level);
  spdlog::set_default_logger(root);
  // Loggers made before set-up (common::logger) switch over; later ones copy the default's.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger> &logger) {
    logger->sinks() = outputs.sinks;
    logger->set_level(level);
  });
  spdlog::set_level(level);
  outputs.handle.logger = std::move(root);
  return std::move(outputs.handle);
}

std::expected<LogHandle, LoggingError> setup_logging(spdlog::level::level_enum level, bool log_file,
                                                     std::uint64_t log_size, std::size_t log_num) {
  // Checked first too, so a second call changes no file.
  if (installed) {
    return std::unexpected(LoggingError{Kind::AlreadyInstalled, {}, {}});
  }
  // LogOptions is filled in member order: log_file, log_size, log_num, then the start time.
  auto outputs = open_log_outputs({log_file, log_size, log_num, common::Clock::utc_now()}, std::cout);
  if (!outputs) {
    return std::unexpected(std::move(outputs.error()));
  }
  // install_logger checks the flag again, so of two callers racing past the check above only one
  // installs.
  return install_logger(std::move(*outputs), level);
}

} // namespace miner_utils::logging
