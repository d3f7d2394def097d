/*
 * Builds a fresh BoardStats for one board: it zeroes the per-sensor vectors, sizes the per-chip
 * vectors to the chip count, and reserves room for share and nonce times so early appends do not
 * reallocate.
 */
#include "miner_utils/data/board_stats.hpp"

namespace miner_utils::data {

BoardStats init_board_stats(Instant now, std::uint32_t index, std::uint32_t chips, std::uint32_t sensors,
                            float hash_factor) {
  BoardStats stats;
  stats.created = now;
  stats.index = index;
  stats.temps.assign(sensors, 0.0F);
  stats.temp_failures.assign(sensors, 0);
  stats.chip_clocks.assign(chips, INITIAL_CHIP_CLOCK);
  stats.share_times.reserve(SHARE_ROOM);
  stats.spare_chip_times.resize(chips);
  stats.chip_nonce_times.resize(chips);
  for (auto &times : stats.chip_nonce_times) {
    times.reserve(CHIP_NONCE_ROOM);
  }
  stats.hash_factor = hash_factor;
  return stats;
}

} // namespace miner_utils::data
