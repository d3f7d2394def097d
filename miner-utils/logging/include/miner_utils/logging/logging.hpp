#pragma once
// The process-wide logger: records of every target at or above the level go to standard
// output and, with --logfile, to this run's file in "/root/.logs/". Set up once, before the
// process detaches; never torn down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "miner_utils/logging/logging_error.hpp"

namespace miner_utils::logging {

// Kept by main until the process ends; dropping it leaves the logger installed.
struct LogHandle {
  std::shared_ptr<spdlog::logger> logger;
  std::string stamp;
  // The rolled files' names: "{}" is the window index, which is only ever 0.
  std::string roll_pattern;
  unsigned roll_base = 0;
  unsigned roll_count = 1;
  std::uint64_t size_limit = 0;
};

struct LogOptions {
  bool log_file = false;
  std::uint64_t log_size = 1; // MiB per file before it rolls
  std::size_t log_num = 2;    // runs whose files are kept, the new one included
  std::chrono::system_clock::time_point start;
};

struct LogOutputs {
  std::vector<spdlog::sink_ptr> sinks;
  LogHandle handle;
};

// `log_size` MiB in bytes; a product past the 64-bit range stays at the maximum.
[[nodiscard]] std::uint64_t size_limit(std::uint64_t log_size);

// Creates the log directory, prunes earlier runs and opens this run's outputs ("path exists"
// lines go to `out`), without installing anything.
[[nodiscard]] std::expected<LogOutputs, LoggingError> open_log_outputs(const LogOptions &options, std::ostream &out);

// Makes `outputs` and `level` those of the default logger and of every logger that exists or
// is created later through common::logger. Fails when called a second time.
[[nodiscard]] std::expected<LogHandle, LoggingError> install_logger(LogOutputs outputs,
                                                                    spdlog::level::level_enum level);

// Info without -v, debug with one, trace with two or more.
[[nodiscard]] spdlog::level::level_enum level_for_verbosity(std::size_t verbose);

[[nodiscard]] std::expected<LogHandle, LoggingError> setup_logging(spdlog::level::level_enum level, bool log_file,
                                                                   std::uint64_t log_size, std::size_t log_num);

} // namespace miner_utils::logging
