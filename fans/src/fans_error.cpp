#include "fans/fans_error.hpp"

#include <string.h>

#include "common/error.hpp"

namespace fans {
namespace {

std::string io_text(const std::error_code &e) {
  if (e.category() == std::system_category() || e.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", e.message(), e.value());
  }
  return e.message();
}

std::string io_debug(const std::error_code &e) {
  const char *name = ::strerrorname_np(e.value());
  return fmt::format("Os {{ errno: {}, message: {} }}", name != nullptr ? name : std::to_string(e.value()),
                     common::debug_quote(e.message()));
}

} // namespace

std::string debug(const PwmError &e) {
  if (e.kind == PwmError::Kind::Io) {
    return fmt::format("Io({})", io_debug(e.io));
  }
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
  const auto text = e.kind == fans::PwmError::Kind::Io ? fans::io_text(e.io) : "Unexpected: " + e.text;
  return fmt::formatter<std::string_view>::format(text, ctx);
}

fmt::format_context::iterator fmt::formatter<fans::FansError>::format(const fans::FansError &e,
                                                                      fmt::format_context &ctx) const {
  if (e.kind == fans::FansError::Kind::FailedCapture) {
    return fmt::formatter<std::string_view>::format("capturing the pwm input failed", ctx);
  }
  return fmt::formatter<std::string_view>::format(fmt::format("{}", e.pwm), ctx);
}
