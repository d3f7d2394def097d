#pragma once
// One front-panel LED of the Linux LED class, "/sys/devices/platform/led/leds/" + name. Its
// trigger file is opened once (read-write, never created or truncated) and kept open; every write
// is the text alone, with no newline.
//
// | operation        | what is written                                                      |
// |------------------|----------------------------------------------------------------------|
// | set_state(true)  | "default-on" into the trigger                                        |
// | set_state(false) | "none" into the trigger                                              |
// | clear            | "none" into the trigger                                              |
// | set_heartbeat    | "heartbeat" into the trigger                                         |
// | set_timer(p)     | "timer" into the trigger, then p / 2 into "delay_on", then into      |
// |                  | "delay_off" (each opened read-write, written, closed)                |

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "ledctl/led_files.hpp"

namespace ledctl {

// The active trigger, by its number.
enum class LedMode : std::uint8_t {
  None = 0,      // "none"
  DefaultOn = 1, // "default-on"
  Timer = 2,     // "timer"
  Heartbeat = 3, // "heartbeat"
  Transient = 4, // "transient"
};

struct LedError {
  enum class Kind {
    Io,              // the trigger file could not be read
    UnlistedTrigger, // no bracketed trigger, or one outside the five above
  };
  Kind kind;
  std::error_code io; // Io only
};

[[nodiscard]] std::string debug(const LedError &e);

class Led {
public:
  [[nodiscard]] static std::expected<Led, std::error_code> open(std::shared_ptr<LedFiles> files, std::string_view name);

  std::expected<void, std::error_code> set_state(bool on);
  std::expected<void, std::error_code> clear();
  std::expected<void, std::error_code> set_heartbeat();
  std::expected<void, std::error_code> set_timer(std::uint32_t period_ms);

  // Reads the trigger file by its path (not through the kept file) and takes the bracketed name.
  [[nodiscard]] std::expected<LedMode, LedError> get_mode() const;

  [[nodiscard]] const std::filesystem::path &dir() const { return dir_; }

private:
  Led(std::shared_ptr<LedFiles> files, std::filesystem::path dir, std::unique_ptr<AttributeFile> trigger);

  std::expected<void, std::error_code> write_delay(std::string_view attribute, std::uint32_t ms);

  std::shared_ptr<LedFiles> files_;
  std::filesystem::path dir_;
  std::unique_ptr<AttributeFile> trigger_;
};

// The active trigger of a trigger file's text: the first bracketed name on a line, the brackets
// taken as far apart as that line allows.
[[nodiscard]] std::expected<LedMode, LedError> parse_mode(std::string_view trigger_text);

} // namespace ledctl

// Io: the I/O error's text; UnlistedTrigger: "unlisted led trigger"
template <> struct fmt::formatter<ledctl::LedError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const ledctl::LedError &e, fmt::format_context &ctx) const;
};
