#pragma once
// What a store interrupted by the daemon's death leaves behind: the temporary file of a write that
// never reached its rename, beside the hardware, autotune or global configuration file.

#include <cstddef>

#include "miner_utils/config/cli.hpp"

namespace miner_utils::config {

// Removes those temporary files (and only those) of the three configuration files, the global one
// at the path of `cli`; logs at info how many went from each. Call once at start, before
// anything stores a configuration. The number removed.
std::size_t remove_interrupted_stores(const MinerCLI &cli);

} // namespace miner_utils::config
