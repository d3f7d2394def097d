#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace miner_utils::config {

inline const common::Log log{"miner_utils::config"};

} // namespace miner_utils::config
