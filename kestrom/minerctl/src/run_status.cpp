/*
 * Maps a RunStatus to its number and debug text, and a detected chip type to the model name that a
 * mining start publishes.
 */
#include "kestrom/minerctl/run_status.hpp"

namespace kestrom::minerctl {

std::uint8_t number(const RunStatus &status) {
  if (!status.outcome) {
    return RUN_STARTED;
  }
  // An error outcome takes the number that miner_utils assigns to that MinerError.
  return *status.outcome ? RUN_ENDED_OK : miner_utils::api::number(status.outcome->error());
}

std::string debug(const RunStatus &status) {
  if (!status.outcome) {
    return "None";
  }
  if (*status.outcome) {
    return "Some(Ok(()))";
  }
  return fmt::format("Some(Err({}))", miner_utils::api::debug(status.outcome->error()));
}

std::optional<std::string_view> model_name(controller::identifier::ChipType type) {
  using controller::identifier::ChipType;
  switch (type) {
  case ChipType::Bm1362: return "AntMiner S19j";
  case ChipType::Bm1366: return "AntMiner S19 XP";
  // Any other chip type gives none; start_mining treats that as a chip detection error and tears
  // the run down.
  default: return std::nullopt;
  }
}

} // namespace kestrom::minerctl
