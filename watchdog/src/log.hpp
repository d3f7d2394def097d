#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace watchdog {

inline const common::Log log{"watchdog"};

} // namespace watchdog
