#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace stratum {

inline const common::Log log{"stratum"};

} // namespace stratum
