/*
 * Implements one LED. open builds the LED's directory and keeps its trigger file open, and the
 * mode setters write trigger names through that kept file. set_timer then writes the two delay
 * files, each opened for its one write. get_mode reads the trigger file afresh and parses the
 * bracketed active name. Write errors pass through as plain error codes; only the read path wraps
 * them in LedError.
 */
#include "ledctl/led.hpp"

#include <array>
#include <utility>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "platform/path.hpp"

namespace ledctl {
namespace {

struct ModeName {
  std::string_view name;
  LedMode mode;
};

// Matched exactly against the bracketed text, with no trimming, so a name with spaces inside the
// brackets is unlisted.
constexpr std::array MODE_NAMES{
    ModeName{"none", LedMode::None},           ModeName{"default-on", LedMode::DefaultOn},
    ModeName{"timer", LedMode::Timer},         ModeName{"heartbeat", LedMode::Heartbeat},
    ModeName{"transient", LedMode::Transient},
};

} // namespace

// Debug form: "UnlistedTrigger", or "Io(...)" around the OS error's debug text.
std::string debug(const LedError &e) {
  if (e.kind == LedError::Kind::UnlistedTrigger) {
    return "UnlistedTrigger";
  }
  return fmt::format("Io({})", common::os_error_debug(e.io));
}

// For each '[' in turn, the closing ']' is the last one before the end of that '['s line. So "[a]
// b [c]" on one line gives the name "a] b [c" and fails. The first '[' that has a ']' after it on
// its line decides the result. Empty text, or no such pair, gives UnlistedTrigger.
std::expected<LedMode, LedError> parse_mode(std::string_view text) {
  for (auto open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    // find returns npos when there is no newline, so min turns that into the end of the text.
    const auto line_end = std::min(text.find('\n', open), text.size());
    const auto close = text.substr(0, line_end).rfind(']');
    // The search covers the whole text up to the line end, so it can find a ']' before this '[',
    // even one on an earlier line (for example "a]\nb [c"); such a bracket is skipped.
    if (close == std::string_view::npos || close <= open) {
      continue;
    }
    const auto name = text.substr(open + 1, close - open - 1);
    for (const auto &[known, mode] : MODE_NAMES) {
      if (name == known) {
        return mode;
      }
    }
    // Only the first usable pair counts: an unknown name there ends the search instead of trying
    // later brackets.
    break;
  }
  return std::unexpected(LedError{LedError::Kind::UnlistedTrigger, {}});
}

Led::Led(std::shared_ptr<LedFiles> files, std::filesystem::path dir, std::unique_ptr<AttributeFile> trigger)
    : files_(std::move(files)), dir_(std::move(dir)), trigger_(std::move(trigger)) {}

std::expected<Led, std::error_code> Led::open(std::shared_ptr<LedFiles> files, std::string_view name) {
  auto dir = platform::path("/sys/devices/platform/led/leds/") / std::string(name);
  // The trigger is opened once and kept for the Led's life; if the open fails, no Led is made and
  // the error code is returned.
  auto trigger = files->open(dir / "trigger");
  if (!trigger) {
    return std::unexpected(trigger.error());
  }
  return Led(std::move(files), std::move(dir), std::move(*trigger));
}

std::expected<void, std::error_code> Led::set_state(bool on) { return trigger_->write(on ? "default-on" : "none"); }

std::expected<void, std::error_code> Led::clear() { return trigger_->write("none"); }

std::expected<void, std::error_code> Led::set_heartbeat() { return trigger_->write("heartbeat"); }

// Both delays are period_ms / 2 with integer division: 300 gives 150 and 150, 1 gives 0 and 0, and
// an odd period loses 1 ms. A failed step returns at once, leaving the trigger at timer with only
// the delays already written.
std::expected<void, std::error_code> Led::set_timer(std::uint32_t period_ms) {
  // The kernel makes the delay files only once the timer trigger is active.
  if (auto written = trigger_->write("timer"); !written) {
    return written;
  }
  if (auto written = write_delay("delay_on", period_ms / 2); !written) {
    return written;
  }
  return write_delay("delay_off", period_ms / 2);
}

// The value is written as decimal text with no newline. The file closes when `file` goes out of
// scope on return.
std::expected<void, std::error_code> Led::write_delay(std::string_view attribute, std::uint32_t ms) {
  auto file = files_->open(dir_ / attribute);
  if (!file) {
    return std::unexpected(file.error());
  }
  return (*file)->write(std::to_string(ms));
}

// A failed read becomes Kind::Io carrying its code; text with no known bracketed name comes back
// from parse_mode as UnlistedTrigger.
std::expected<LedMode, LedError> Led::get_mode() const {
  const auto text = files_->read(dir_ / "trigger");
  if (!text) {
    return std::unexpected(LedError{LedError::Kind::Io, text.error()});
  }
  return parse_mode(*text);
}

} // namespace ledctl

// Display text: the fixed phrase for UnlistedTrigger, otherwise the OS error's text, such as "No
// such file or directory (os error 2)".
fmt::format_context::iterator fmt::formatter<ledctl::LedError>::format(const ledctl::LedError &e,
                                                                       fmt::format_context &ctx) const {
  if (e.kind == ledctl::LedError::Kind::UnlistedTrigger) {
    return fmt::formatter<std::string_view>::format("unlisted led trigger", ctx);
  }
  return fmt::formatter<std::string_view>::format(common::os_error_text(e.io), ctx);
}
