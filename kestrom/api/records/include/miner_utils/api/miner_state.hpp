#pragma once
// The daemon's operating state, as the API reports it ("Operating State").

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace miner_utils::api {

// Enumerator values are the state numbers.
enum class MinerState : std::uint8_t {
  Idling,
  Initializing,
  Mining,
  Testing,
  SoftRebooting,
  Rebooting,
  UpdatingFirmware,
  Tuning,
  Loading,
};

inline constexpr std::array<std::string_view, 9> MINER_STATE_NAMES{
    "Idling",    "Initializing",     "Mining", "Testing", "SoftRebooting",
    "Rebooting", "UpdatingFirmware", "Tuning", "Loading",
};

// The variant name: the JSON form and the debug text.
[[nodiscard]] constexpr std::string_view miner_state_name(MinerState state) {
  return MINER_STATE_NAMES[std::to_underlying(state)];
}

} // namespace miner_utils::api
