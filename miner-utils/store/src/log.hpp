#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace miner_utils::data {

inline const common::Log log{"miner_utils::data"};

} // namespace miner_utils::data
