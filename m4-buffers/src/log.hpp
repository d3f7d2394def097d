#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace m4_buffers {

inline const common::Log log{"m4_buffers::m4buffers"};

} // namespace m4_buffers
