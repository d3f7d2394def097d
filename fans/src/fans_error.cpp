/*
 * Renders pwm and fans errors in two forms: debug() gives a structural form that names the kind
 * and quotes any text, and the fmt formatters give the message a user reads. A FansError that is
 * not FailedCapture is shown through its wrapped PwmError in both forms, so the two layers nest.
 * An Io PwmError uses the common OS-error helpers for its text.
 */
#include "fans/fans_error.hpp"

#include "common/error.hpp"
#include "common/os_error.hpp"

namespace fans {
namespace {} // namespace

std::string debug(const PwmError &e) {
  if (e.kind == PwmError::Kind::Io) {
    return fmt::format("Io({})", common::os_error_debug(e.io));
  }
  // Any kind other than Io ends up here, and the text is quoted, so newlines show as escapes.
  return fmt::format("Unexpected({})", common::debug_quote(e.text));
}

std::string debug(const FansError &e) {
  if (e.kind == FansError::Kind::FailedCapture) {
    return "FailedCapture";
  }
  return fmt::format("SysfsPwm({})", debug(e.pwm));
}

} // namespace fans

fmt::format_context::iterator fmt::formatter<fans::PwmError>::format(const fans::PwmError &e,
                                                                     fmt::format_context &ctx) const {
  // Only Unexpected text gets a prefix; Io gives the bare OS text, such as "No such file or
  // directory (os error 2)".
  const auto text = e.kind == fans::PwmError::Kind::Io ? common::os_error_text(e.io) : "Unexpected: " + e.text;
  return fmt::formatter<std::string_view>::format(text, ctx);
}

fmt::format_context::iterator fmt::formatter<fans::FansError>::format(const fans::FansError &e,
                                                                      fmt::format_context &ctx) const {
  if (e.kind == fans::FansError::Kind::FailedCapture) {
    return fmt::formatter<std::string_view>::format("capturing the pwm input failed", ctx);
  }
  // The pwm error is rendered by its own formatter, and the result goes through the string_view
  // formatter like the other branch.
  return fmt::formatter<std::string_view>::format(fmt::format("{}", e.pwm), ctx);
}
