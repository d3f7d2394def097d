#pragma once
// This module's logger (docs/conventions.md, "Names and folders").

#include "common/log.hpp"

namespace kestrom::controller::miner::bitcoin_bm19 {

inline const common::Log log{"kestrom::controller::miner::bitcoin_bm19"};

} // namespace kestrom::controller::miner::bitcoin_bm19
