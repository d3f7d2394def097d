#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace ledctl {

inline const common::Log log{"ledctl"};

} // namespace ledctl
