#pragma once
// Log targets: one spdlog logger per target, named by the module path written with "::"
// ("kestrom::hashboard", "miner_utils::config", "psu::bitmain"), so names and logs agree.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace common {

// The logger of `target`, created on first use with the sinks and level of the default logger.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

} // namespace common
