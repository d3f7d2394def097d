#pragma once
// Failures of the log set-up and of the log listing, each with the path and system error.

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace miner_utils::logging {

struct LoggingError {
  enum class Kind : std::uint8_t {
    CreateDir,        // the log directory
    ListDir,          // reading the log directory's entries
    Metadata,         // a log file's metadata
    Remove,           // deleting an earlier run's file
    OpenFile,         // the current run's file
    AlreadyInstalled, // the process-wide logger was set up before
    ReadFile,         // a listed file's content
    InvalidUtf8,      // a listed file's content is not UTF-8
    BeforeEpoch,      // a listed file's modification time is before 1970
  };
  Kind kind;
  std::string path;
  std::error_code code;
};

[[nodiscard]] std::string debug(const LoggingError &e);

} // namespace miner_utils::logging

template <> struct fmt::formatter<miner_utils::logging::LoggingError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::logging::LoggingError &e, format_context &ctx) const;
};
