#pragma once
// One hash board's statistics record in the store: share and chip nonce times, temperatures,
// chip PLL settings, UART speed. A record lives in slot `index` of the store's board list
// while that board's task runs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "miner_utils/data/clk_dividers.hpp"
#include "miner_utils/data/instant_ring.hpp"
#include "miner_utils/data/time.hpp"

namespace miner_utils::data {

// Shares and difficulty samples older than this are trimmed: 49 hours.
inline constexpr std::chrono::seconds SHARE_RETENTION{176400};
// A chip's nonce-time list keeps its newest entries up to this count, and has room for exactly
// these: a full list drops its oldest before the append.
inline constexpr std::size_t CHIP_NONCE_KEEP = 1000;
inline constexpr std::size_t SHARE_ROOM = 20000;
// Share difficulty that one chip nonce-time entry stands for.
inline constexpr std::uint32_t CHIP_NONCE_DIFFICULTY = 128;
// A temperature not refreshed for this long is stale: its sensor or the link to it is dead, and
// the old value must not pass for the board's current temperature.
inline constexpr std::chrono::seconds TEMP_STALE_AFTER{60};
// The PLL settings of a chip until its first PLL write is recorded: 400 MHz.
inline constexpr ClkDividers INITIAL_CHIP_CLOCK{1, 32, 4, 1, 50.0F};

struct BoardStats {
  // Time of the board's last recorded share or chip nonce.
  std::optional<Instant> last_nonce;
  Instant created{};
  // Board slot 0..2; also the index into the per-board configuration lists.
  std::uint32_t index = 0;
  float voltage = 0.0F; // V, last set
  std::vector<float> power;
  std::uint32_t spare_count = 0;
  // Last reading of each temperature sensor, in sensor order.
  std::vector<float> temps;
  // When each sensor was last read successfully; absent until its first good read. Read the
  // temperatures through fresh_temp / temps_stale, never `temps` alone.
  std::vector<std::optional<Instant>> temp_read_at;
  // Failed reads of each sensor since its last good one: a dead sensor must not pass for a cool board.
  std::vector<std::uint32_t> temp_failures;
  std::vector<float> voltage_data;
  // One per chip.
  std::vector<ClkDividers> chip_clocks;
  std::uint32_t baud = 115200;
  // Times of the board's shares of the last 49 hours, oldest first.
  InstantRing share_times;
  std::vector<InstantRing> spare_chip_times;
  // Per chip, times of its nonces of share difficulty 128 or more, oldest first, newest 1000.
  std::vector<InstantRing> chip_nonce_times;
  std::uint32_t nonce_difficulty = CHIP_NONCE_DIFFICULTY;
  // Expected hashrate of one chip per MHz of its clock (MH/s per MHz).
  float hash_factor = 0.0F;

  friend bool operator==(const BoardStats &, const BoardStats &) = default;
};

// A fresh record for board `index` with `chips` chips and `sensors` temperature sensors,
// created at `now`.
[[nodiscard]] BoardStats init_board_stats(Instant now, std::uint32_t index, std::uint32_t chips, std::uint32_t sensors,
                                          float hash_factor);

// Sensor `position`'s last reading when it is at most TEMP_STALE_AFTER old at `now`; nothing for a
// stale or never-read sensor or a position the board does not have.
[[nodiscard]] std::optional<float> fresh_temp(const BoardStats &stats, std::size_t position, Instant now);

// Every sensor's fresh reading in sensor order, nothing in place of a stale one: what may be
// shown as the board's current temperatures.
[[nodiscard]] std::vector<std::optional<float>> fresh_temps(const BoardStats &stats, Instant now);

// The time of the board's newest good temperature read of any sensor; nothing before the first.
[[nodiscard]] std::optional<Instant> last_temp_read(const BoardStats &stats);

// True when no sensor of the board has been read successfully for more than TEMP_STALE_AFTER,
// counted from the record's creation until the first good read: the board's temperature is
// unknown, and a safety check must not take it for cool.
[[nodiscard]] bool temps_stale(const BoardStats &stats, Instant now);

} // namespace miner_utils::data
