#pragma once
// The layout of one log line, the same on the console and in the files:
//
//   ESC "[1;30m" "[" 2024-03-05 07:09:02 "]" ESC "[1;0m" "[" target "]" "[" LEVEL "]" " - " message LF
//
// LEVEL is ERROR, WARN, INFO, DEBUG or TRACE. On a terminal the level name alone is coloured:
// ERROR ESC[0;31;1m, WARN ESC[0;33m, INFO ESC[0;32m, TRACE ESC[0;36m, each followed by ESC[0m;
// DEBUG is left plain. Times are local.

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace miner_utils::logging {

[[nodiscard]] std::tm local_time(std::chrono::system_clock::time_point time);

// The name of a run and of its files: "%Y-%m-%d_%H-%M-%S", e.g. 2024-03-05_07-09-02.
[[nodiscard]] std::string run_stamp(const std::tm &local);

// Whether `text` has the shape of a run stamp.
[[nodiscard]] bool is_run_stamp(std::string_view text);

// Critical records show as ERROR: the daemon's levels stop there.
[[nodiscard]] std::string_view level_name(spdlog::level::level_enum level);

[[nodiscard]] std::string format_line(const std::tm &local, std::string_view target, spdlog::level::level_enum level,
                                      std::string_view message, bool colour);

} // namespace miner_utils::logging
