#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::types {

inline const common::Log log{"kestrom::types"};

} // namespace kestrom::types
