/*
 * Builds a hash board's statistics record and answers questions about its temperature sensors. A
 * reading counts only while it is no older than TEMP_STALE_AFTER, and a board without any reading
 * is judged by when its record was created.
 */
#include "miner_utils/data/board_stats.hpp"

namespace miner_utils::data {

BoardStats init_board_stats(Instant now, std::uint32_t index, std::uint32_t chips, std::uint32_t sensors,
                            float hash_factor) {
  BoardStats stats;
  stats.created = now;
  stats.index = index;
  // The three per-sensor lists share one length, so one position indexes all of them; the chip
  // clocks and both chip lists are sized by the chip count.
  stats.temps.assign(sensors, 0.0F);
  stats.temp_read_at.assign(sensors, std::nullopt);
  stats.temp_failures.assign(sensors, 0);
  stats.chip_clocks.assign(chips, INITIAL_CHIP_CLOCK);
  stats.share_times.reserve(SHARE_ROOM);
  stats.spare_chip_times.resize(chips);
  stats.chip_nonce_times.resize(chips);
  for (auto &times : stats.chip_nonce_times) {
    times.reserve(CHIP_NONCE_KEEP);
  }
  stats.hash_factor = hash_factor;
  return stats;
}

std::optional<float> fresh_temp(const BoardStats &stats, std::size_t position, Instant now) {
  if (position >= stats.temps.size() || position >= stats.temp_read_at.size()) {
    return std::nullopt;
  }
  const auto &read_at = stats.temp_read_at[position];
  // A read time after `now` gives an age of zero through elapsed, so such a reading stays fresh.
  if (!read_at || elapsed(now, *read_at) > TEMP_STALE_AFTER) {
    return std::nullopt;
  }
  return stats.temps[position];
}

std::vector<std::optional<float>> fresh_temps(const BoardStats &stats, Instant now) {
  std::vector<std::optional<float>> temps;
  temps.reserve(stats.temps.size());
  for (std::size_t position = 0; position < stats.temps.size(); ++position) {
    temps.push_back(fresh_temp(stats, position, now));
  }
  return temps;
}

std::optional<Instant> last_temp_read(const BoardStats &stats) {
  std::optional<Instant> newest;
  for (const auto &read_at : stats.temp_read_at) {
    if (read_at && (!newest || *read_at > *newest)) {
      newest = read_at;
    }
  }
  return newest;
}

bool temps_stale(const BoardStats &stats, Instant now) {
  // A record that was never read goes stale TEMP_STALE_AFTER after its creation time.
  return elapsed(now, last_temp_read(stats).value_or(stats.created)) > TEMP_STALE_AFTER;
}

} // namespace miner_utils::data
