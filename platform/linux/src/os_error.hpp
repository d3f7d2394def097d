#pragma once
// The one place where the Linux backends turn errno into an error.

#include <cerrno>
#include <system_error>

namespace platform_linux {

inline std::error_code os_error() { return {errno, std::system_category()}; }

} // namespace platform_linux
