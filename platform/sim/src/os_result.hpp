#pragma once
// The one place where the simulated devices' system errors become platform errors.

#include <expected>
#include <system_error>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace platform_sim {

template <typename T> std::expected<T, platform::Error> os_result(std::expected<T, std::error_code> result) {
  if (!result) {
    return std::unexpected(platform::os_error(result.error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

} // namespace platform_sim
