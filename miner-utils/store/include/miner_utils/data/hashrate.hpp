#pragma once
// Hashrate figures computed from the statistics store: per board from the chips' nonce times,
// the pool hashrate over a window from the boards' shares weighted by the pool difficulty in
// force, its history in whole clock steps, and the history of the total hashrate. Hashrates
// are f32 MH/s.
//
// Rates and percentages never come out infinite or NaN: a divisor that is not positive (no
// time elapsed, no expected rate, a window of no length) gives 0.0 or leaves the term out.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "miner_utils/data/board_stats.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace miner_utils::data {

// Hashes that one unit of pool difficulty stands for (coin Btc).
inline constexpr float HASHES_PER_DIFFICULTY = 4294967296.0F;

struct BoardHashrate {
  float hashrate = 0.0F;     // MH/s, unrounded
  float expected_pct = 0.0F; // of hash_factor x the targets' sum, to 0.1
  float fill_pct = 0.0F;     // of the chips' nonce-time lists, to 0.1; 100.0 when every list is full
  friend bool operator==(const BoardHashrate &, const BoardHashrate &) = default;
};

// The board's hashrate from the nonce times of its chips since t0, the latest of the chips'
// oldest entries (from t0 on every chip list is complete), up to `now`. `targets` are the
// chips' target clocks in MHz (extra ones are ignored, missing ones count as nothing).
[[nodiscard]] BoardHashrate hashrate_stats(const BoardStats &board, std::span<const float> targets,
                                           float hashes_per_difficulty, Instant now);

// Appends {Unix seconds now, the sum of the present boards' hashrates} to the store's history,
// which keeps its newest 720 samples. A board whose index has no target list in the hardware
// configuration counts with no targets.
[[nodiscard]] boost::asio::awaitable<void> push_hashrate_history(MinerData &data);

// The pool hashrate over `window` ending at `end`: every share of a board inside the window
// weighted with the pool difficulty in force at its time. Absent when no difficulty has been
// recorded. A window starting before the first difficulty sample is shortened to start there.
// Holds the difficulties' read lock while it takes the boards' one.
[[nodiscard]] boost::asio::awaitable<std::optional<float>>
read_history_window(MinerData &data, std::chrono::nanoseconds window, Instant end);

// One point per whole `step` (rounded up to minutes, at most `span`) of the last `span` seconds
// since the run started, oldest first: (Unix seconds of the step's start, pool hashrate over
// the step, 0.0 without difficulty samples). The unfinished step is left out. Empty for a
// step of 0.
[[nodiscard]] boost::asio::awaitable<std::vector<std::pair<std::int64_t, float>>>
update_history_window(MinerData &data, std::uint64_t span, std::uint64_t step);

} // namespace miner_utils::data
