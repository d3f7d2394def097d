#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::autotune {

inline const common::Log log{"kestrom::autotune"};

} // namespace kestrom::autotune
