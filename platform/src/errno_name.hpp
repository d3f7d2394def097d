#pragma once
// The symbolic name of a system error ("ENOTTY") for debug forms; the number when the C library
// knows no name.

#include <string>
#include <system_error>

#include <string.h>

namespace platform {

inline std::string errno_name(const std::error_code &code) {
  if (const char *name = ::strerrorname_np(code.value())) {
    return name;
  }
  return std::to_string(code.value());
}

} // namespace platform
