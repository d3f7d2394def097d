#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::controller::tester {

inline const common::Log log{"kestrom::controller::tester::bitmain"};

} // namespace kestrom::controller::tester
