#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include <string_view>

#include "common/log.hpp"

namespace kestrom::controller {

inline constexpr std::string_view LOG_TARGET = "kestrom::controller";
inline const common::Log log{LOG_TARGET};

} // namespace kestrom::controller
