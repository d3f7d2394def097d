#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace pic {

inline const common::Log log{"pic"};

} // namespace pic
