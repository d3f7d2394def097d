#pragma once
// Errors of chip return parsing.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrom::types {

enum class FrameError {
  // Fewer bytes than the return layout needs; callers treat it like a return that never came.
  ReturnTooShort,
};

[[nodiscard]] std::string_view message(FrameError e);
[[nodiscard]] std::string debug(FrameError e);

} // namespace kestrom::types

template <> struct fmt::formatter<kestrom::types::FrameError> : fmt::formatter<std::string_view> {
  auto format(kestrom::types::FrameError e, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(kestrom::types::message(e), ctx);
  }
};
