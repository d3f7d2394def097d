#pragma once
// An error of the operating system (an errno value, of the system or the generic category) in the
// forms logs and debug texts show it. Every library writes them through these, never by hand.
//
//   os_error_text(ENOENT)                  "No such file or directory (os error 2)"
//   errno_text(ENOTTY)                     "ENOTTY: Inappropriate ioctl for device"
//   errno_name(EREMOTEIO)                  "EREMOTEIO" (the number when the C library has no name)
//   os_error_debug(ENOENT)                 Os { errno: ENOENT, message: "No such file or directory" }
//   os_error_debug(ENOENT, OsDebug::Code)  Os { code: 2, message: "No such file or directory" }
//
// An error of another category (a short transfer, a bad reply) is no OS error: its text is its
// message, and its debug form Custom { message: "..." }.

#include <string>
#include <system_error>

namespace common {

// The failure the last system call left in errno. Code outside platform/ and this library's file
// calls reads errno through the calls it makes there, never by hand.
[[nodiscard]] std::error_code last_os_error_code();

// Whether `code` is an errno value, whoever made it.
[[nodiscard]] bool is_os_error(const std::error_code &code);

[[nodiscard]] std::string errno_name(const std::error_code &code);

[[nodiscard]] std::string errno_text(const std::error_code &code);

[[nodiscard]] std::string os_error_text(const std::error_code &code);

// How the debug form names the error: by its symbolic name or by its number.
enum class OsDebug { Name, Code };

[[nodiscard]] std::string os_error_debug(const std::error_code &code, OsDebug style = OsDebug::Name);

} // namespace common
