/*
 * Builds the text of log lines and run stamps from a broken-down local time. level_text maps each
 * spdlog level to its printed name and terminal colour, and both format_line and level_name read
 * from it. run_stamp produces the fixed-width stamp shape that the log files are named by, and
 * is_run_stamp recognises it.
 */
#include "miner_utils/logging/line.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>

namespace miner_utils::logging {
namespace {

struct LevelText {
  std::string_view name;
  std::string_view colour; // empty: written plain
};

// Any level not matched above, critical and off included, falls to ERROR with the red bold colour.
LevelText level_text(spdlog::level::level_enum level) {
  switch (level) {
  case spdlog::level::trace: return {"TRACE", "\x1b[0;36m"};
  case spdlog::level::debug: return {"DEBUG", ""};
  case spdlog::level::info: return {"INFO", "\x1b[0;32m"};
  case spdlog::level::warn: return {"WARN", "\x1b[0;33m"};
  default: return {"ERROR", "\x1b[0;31;1m"};
  }
}

} // namespace

std::tm local_time(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  // localtime_r fills the caller's struct instead of a shared static one, so sinks on different
  // threads do not overwrite each other's result.
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

std::string run_stamp(const std::tm &local) {
  // tm_year counts from 1900 and tm_mon from 0, hence the additions: tm_year 124 and tm_mon 2 give
  // 2024-03.
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

bool is_run_stamp(std::string_view text) {
  // Each '0' in SHAPE accepts any digit and every other character must match exactly, so
  // 2024-03-05_07-09-02 passes, while a name one character longer, or with a letter in a digit
  // place, fails.
  constexpr std::string_view SHAPE = "0000-00-00_00-00-00";
  if (text.size() != SHAPE.size()) {
    return false;
  }
  for (std::size_t i = 0; i < SHAPE.size(); ++i) {
    // The cast avoids passing a negative char to isdigit, which is undefined for values outside
    // unsigned char.
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (SHAPE[i] == '0' ? !digit : text[i] != SHAPE[i]) {
      return false;
    }
  }
  return true;
}

std::string_view level_name(spdlog::level::level_enum level) { return level_text(level).name; }

std::string format_line(const std::tm &local, std::string_view target, spdlog::level::level_enum level,
                        std::string_view message, bool colour) {
  const auto text = level_text(level);
  // DEBUG's colour is empty, so even on a terminal it gets neither a colour code nor the reset
  // after it.
  const bool painted = colour && !text.colour.empty();
  return fmt::format("\x1b[1;30m[{:04}-{:02}-{:02} {:02}:{:02}:{:02}]\x1b[1;0m[{}][{}{}{}] - {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     target, painted ? text.colour : "", text.name, painted ? "\x1b[0m" : "", message);
}

} // namespace miner_utils::logging
