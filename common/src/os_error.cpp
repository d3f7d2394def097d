/*
 * Formats std::error_code values. Codes of the system and generic categories are treated as OS
 * errors with errno numbers; any other code is a custom error described only by its message.
 */
#include "common/os_error.hpp"

#include <cerrno>

#include <string.h>

#include <fmt/format.h>

#include "common/error.hpp"

namespace common {

std::error_code last_os_error_code() { return {errno, std::system_category()}; }

bool is_os_error(const std::error_code &code) {
  return code.category() == std::system_category() || code.category() == std::generic_category();
}

std::string errno_name(const std::error_code &code) {
  if (is_os_error(code)) {
    // strerrorname_np gives the symbolic name, such as EINVAL, or null for an unknown value, which
    // falls back to the number.
    if (const char *name = ::strerrorname_np(code.value())) {
      return name;
    }
  }
  return std::to_string(code.value());
}

std::string errno_text(const std::error_code &code) { return fmt::format("{}: {}", errno_name(code), code.message()); }

std::string os_error_text(const std::error_code &code) {
  if (!is_os_error(code)) {
    return code.message();
  }
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string os_error_debug(const std::error_code &code, OsDebug style) {
  if (!is_os_error(code)) {
    // Doubled braces print literal braces, giving forms like Os { code: 2, message: "..." }.
    return fmt::format("Custom {{ message: {} }}", debug_quote(code.message()));
  }
  if (style == OsDebug::Code) {
    return fmt::format("Os {{ code: {}, message: {} }}", code.value(), debug_quote(code.message()));
  }
  return fmt::format("Os {{ errno: {}, message: {} }}", errno_name(code), debug_quote(code.message()));
}

} // namespace common
