#pragma once
// Keeps the records of one log target for as long as the object lives, at every level, so a
// test can check the lines a part writes. Attach it before the part runs.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace sim {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;

  bool operator==(const LogRecord &) const = default;
};

class LogCapture {
public:
  explicit LogCapture(std::string_view target);
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // The texts of the records at `level`.
  [[nodiscard]] std::vector<std::string> texts(spdlog::level::level_enum level) const;

private:
  class Sink;

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

} // namespace sim
