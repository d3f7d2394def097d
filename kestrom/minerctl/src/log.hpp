#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include <string_view>

#include "common/log.hpp"

namespace kestrom::minerctl {

inline constexpr std::string_view LOG_TARGET = "kestrom::minerctl";
inline const common::Log log{LOG_TARGET};

} // namespace kestrom::minerctl
