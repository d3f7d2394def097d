#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace psu::bitmain {

inline const common::Log log{"psu::bitmain"};

} // namespace psu::bitmain
