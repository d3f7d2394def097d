#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::hashboard {

inline const common::Log log{"kestrom::hashboard"};

} // namespace kestrom::hashboard
