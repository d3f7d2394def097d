#pragma once
// The AutoFan rule: keep the hottest board near the operating temperature by small fan steps,
// and force the fans up when temperatures climb fast near the shutdown temperature. Pure; the
// autotune task feeds it what it fetched from the API and posts the speed it gives.
//
// F current speed, S shutdown temperature, T hottest board, d = operating - T, r1 / r2: the last
// three hottest-board samples rose by at least 1 / 2 degrees (newest minus oldest):
//
// | condition          | new speed                |
// |--------------------|--------------------------|
// | S - T <= 3 and r2  | 100 (no further rule)    |
// | d > 1, r1          | F + 2 (+25 if r2)        |
// | d > 1, not r1      | F - 2, at least 0 (+25)  |
// | -3 <= d < -1       | F + 2 (+25 if r2)        |
// | d < -3             | F + 10 (+25 if r2)       |
// | otherwise          | F (+25 if r2)            |
//
// then clamped to 30..100; a speed equal to F is not posted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "miner_utils/api/api_client_error.hpp"
#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/summary.hpp"

namespace kestrom::autotune {

using miner_utils::api::ApiClientError;
using Temps = std::vector<miner_utils::api::HbDataF32>;
using Clock = common::Clock;

inline constexpr std::size_t TEMP_HISTORY_KEEP = 3;
inline constexpr std::uint32_t FAN_SPEED_MIN = 30;
inline constexpr std::uint32_t FAN_SPEED_MAX = 100;
// Fan control is stale after this long without a successful update.
inline constexpr std::chrono::seconds FAN_UPDATE_STALE{120};

// The largest value of every board's "Data", skipping values that are not a number; 100.0
// when there is none. "Failed to retrieve temps" when the temperatures could not be fetched.
[[nodiscard]] std::expected<float, ApiClientError> max_hashboard_temp(const std::optional<Temps> &temps);

// Three samples whose newest exceeds the oldest by at least `amount`.
[[nodiscard]] bool rose_by(std::span<const float> history, float amount);

// The speed to post, or none when the speed stays. "Failed to retrieve summary" / "... fan
// speed" when those could not be fetched; the hottest board's error as it is.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, ApiClientError>
autofan_speed(const std::optional<miner_utils::api::SummaryResponse> &summary, const std::optional<Temps> &temps,
              std::span<const float> history, float operating_temp);

// Appends `hottest`, keeping the three newest; true when they now let the fans go: their spread
// is under 1 degree, or they rose by 1 degree or more.
bool push_temp_sample(std::vector<float> &history, float hottest);

// A value seen before that differs now (a value that is not a number never equals).
[[nodiscard]] bool tuning_changed(std::optional<float> last, float now);

// Not held, and more than 120 s since the last update; an update stamped later than `now`
// counts as just now.
[[nodiscard]] bool fan_update_stale(Clock::time_point last_update, Clock::time_point now, bool fan_hold);

} // namespace kestrom::autotune
