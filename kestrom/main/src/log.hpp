#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::main {

inline const common::Log log{"kestrom"};

} // namespace kestrom::main
