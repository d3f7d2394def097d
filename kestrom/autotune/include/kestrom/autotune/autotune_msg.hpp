#pragma once
// The message of the autotune task's control channel: set the algorithm (0 to 4) or disable (5).

#include <variant>

#include "miner_utils/config/autotune_config.hpp"

namespace kestrom::autotune {

struct SetAlgorithm {
  miner_utils::config::AutotuneAlgorithm algo;
  friend bool operator==(const SetAlgorithm &, const SetAlgorithm &) = default;
};

struct Disable {
  friend bool operator==(const Disable &, const Disable &) = default;
};

using AutotuneMsg = std::variant<SetAlgorithm, Disable>;

} // namespace kestrom::autotune
