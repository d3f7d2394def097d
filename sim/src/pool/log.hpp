#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace sim::pool {

inline const common::Log log{"sim::pool"};

} // namespace sim::pool
