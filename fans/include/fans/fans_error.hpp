#pragma once
// The fans' errors.
//
// PwmError, the sysfs PWM client's:
// | variant        | display text                                  | debug form                          |
// |----------------|-----------------------------------------------|-------------------------------------|
// | Io(error)      | the I/O error's text: "No such file or        | Io(Os { errno: ENOENT, message:     |
// |                | directory (os error 2)"                       | "No such file or directory" })      |
// | Unexpected(t)  | "Unexpected: " + t                            | Unexpected("t")                     |
//
// FansError:
// | variant        | display text                                  | debug form                          |
// |----------------|-----------------------------------------------|-------------------------------------|
// | SysfsPwm(e)    | the PwmError's text                           | SysfsPwm(<PwmError debug form>)     |
// | FailedCapture  | "capturing the pwm input failed"              | FailedCapture                       |

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace fans {

struct PwmError {
  enum class Kind { Io, Unexpected };
  Kind kind;
  std::error_code io; // Io only
  std::string text;   // Unexpected only

  static PwmError from_io(std::error_code e) { return {Kind::Io, e, {}}; }
  static PwmError unexpected(std::string t) { return {Kind::Unexpected, {}, std::move(t)}; }
};

struct FansError {
  enum class Kind { SysfsPwm, FailedCapture };
  Kind kind;
  PwmError pwm{}; // SysfsPwm only

  static FansError sysfs_pwm(PwmError e) { return {Kind::SysfsPwm, std::move(e)}; }
  static FansError failed_capture() { return {Kind::FailedCapture}; }
};

[[nodiscard]] std::string debug(const PwmError &e);
[[nodiscard]] std::string debug(const FansError &e);

} // namespace fans

template <> struct fmt::formatter<fans::PwmError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const fans::PwmError &e, fmt::format_context &ctx) const;
};

template <> struct fmt::formatter<fans::FansError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const fans::FansError &e, fmt::format_context &ctx) const;
};
