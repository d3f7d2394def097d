#pragma once
// A simulated GPIO chip: lines are requested with a consumer label, a direction and a default
// level; a held line cannot be requested again (EBUSY) until its handle is gone. Every level a
// holder drives is kept in the line's history with its time, so a test can check pulse trains.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/gpio.hpp"

namespace platform_sim {

struct LineEvent {
  std::chrono::steady_clock::time_point at;
  std::uint8_t value;
};

struct LineState {
  bool requested = false;
  std::string consumer; // of the last request
  platform::LineDirection direction = platform::LineDirection::Input;
  std::uint8_t value = 0;         // the line's level: driven by an output holder, or fed from outside
  std::vector<LineEvent> history; // every level driven, the default level of an output request first
};

class SimGpioChip : public std::enable_shared_from_this<SimGpioChip> {
public:
  explicit SimGpioChip(std::uint32_t lines);

  [[nodiscard]] std::uint32_t line_count() const { return static_cast<std::uint32_t>(lines_.size()); }
  [[nodiscard]] LineState line(std::uint32_t offset) const;

  // The level the outside world puts on a line (a board's detect pin).
  void set_input(std::uint32_t offset, std::uint8_t level);

  // Called with every level a holder drives on the line, before it is applied; an error it
  // returns fails the set and leaves the level as it was.
  void on_set(std::uint32_t offset, std::function<std::error_code(std::uint8_t)> hook);

  // A new handle, as opening the chip device gives one.
  std::unique_ptr<platform::GpioChip> open();

  // What the handles do.
  std::expected<void, platform::Error> request(const platform::LineRequest &request);
  void release(std::uint32_t offset);
  std::expected<std::uint8_t, platform::Error> get(std::uint32_t offset) const;
  std::expected<void, platform::Error> set(std::uint32_t offset, std::uint8_t value);

private:
  struct Line {
    LineState state;
    std::function<std::error_code(std::uint8_t)> hook;
  };

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

} // namespace platform_sim
