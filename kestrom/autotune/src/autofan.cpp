/*
 * Pure functions behind the AutoFan rule, with no locks or I/O of their own. max_hashboard_temp
 * reduces the fetched temperatures to one hottest value, and autofan_speed turns that, the
 * summary's fan speed and shutdown temperature, and the three-sample history into a speed to post.
 * push_temp_sample keeps that history window and decides when a fan hold may end.
 */
#include "kestrom/autotune/autofan.hpp"

#include <algorithm>
#include <cmath>

namespace kestrom::autotune {
namespace {

using Kind = ApiClientError::Kind;

constexpr float NEAR_SHUTDOWN = 3.0F;
constexpr float TARGET_BAND = 1.0F;
constexpr float WARM_BAND = 3.0F;
constexpr std::uint32_t SMALL_STEP = 2;
constexpr std::uint32_t LARGE_STEP = 10;
constexpr std::uint32_t RISE_BOOST = 25;

ApiClientError stats_error(const char *text) { return {Kind::GetStatsError, text}; }

} // namespace

std::expected<float, ApiClientError> max_hashboard_temp(const std::optional<Temps> &temps) {
  if (!temps) {
    return std::unexpected(stats_error("Failed to retrieve temps"));
  }
  std::optional<float> hottest;
  for (const auto &board : *temps) {
    for (float value : board.data) {
      if (!std::isnan(value) && (!hottest || value > *hottest)) {
        hottest = value;
      }
    }
  }
  // Empty boards or only NaN values read as 100.0. With an operating temperature of 70 that gives
  // d = -30, so the fans step up by 10.
  return hottest.value_or(100.0F);
}

bool rose_by(std::span<const float> history, float amount) {
  // Until three samples exist nothing counts as rising. Neither the +25 boost nor the jump to 100
  // near shutdown can happen before then.
  return history.size() == TEMP_HISTORY_KEEP && history.back() - history.front() >= amount;
}

std::expected<std::optional<std::uint32_t>, ApiClientError>
autofan_speed(const std::optional<miner_utils::api::SummaryResponse> &summary, const std::optional<Temps> &temps,
              std::span<const float> history, float operating_temp) {
  if (!summary) {
    return std::unexpected(stats_error("Failed to retrieve summary"));
  }
  if (!summary->fans.fans_speed) {
    return std::unexpected(stats_error("Failed to retrieve fan speed"));
  }
  const std::uint32_t current = *summary->fans.fans_speed;
  const float shutdown = summary->misc.shutdown_temp;
  const auto hottest = max_hashboard_temp(temps);
  if (!hottest) {
    return std::unexpected(hottest.error());
  }
  const bool rising = rose_by(history, 1.0F);
  const bool rising_fast = rose_by(history, 2.0F);

  std::uint32_t next = current;
  // With shutdown 90, hottest 88 and samples 85, 86, 87: 90 - 88 = 2 <= 3 and 87 - 85 = 2, so the
  // speed is 100 and the clamp is skipped.
  if (shutdown - *hottest <= NEAR_SHUTDOWN && rising_fast) {
    next = FAN_SPEED_MAX;
  } else {
    const float d = operating_temp - *hottest;
    if (d > TARGET_BAND) {
      // std::min keeps the unsigned subtraction from wrapping. At current 1 the result is 0, which
      // the clamp lifts to 30.
      next = rising ? current + SMALL_STEP : current - std::min(current, SMALL_STEP);
    } else if (d >= -WARM_BAND && d < -TARGET_BAND) {
      next = current + SMALL_STEP;
    } else if (d < -WARM_BAND) {
      next = current + LARGE_STEP;
    }
    if (rising_fast) {
      next += RISE_BOOST;
    }
    // With current 95, d < -3 and a fast rise: 95 + 10 + 25 = 130, clamped to 100.
    next = std::clamp(next, FAN_SPEED_MIN, FAN_SPEED_MAX);
  }
  // Returning no speed when the result equals the current one means nothing is posted. For
  // example, 100 that clamps back to 100.
  if (next == current) {
    return std::nullopt;
  }
  return next;
}

bool push_temp_sample(std::vector<float> &history, float hottest) {
  history.push_back(hottest);
  if (history.size() > TEMP_HISTORY_KEEP) {
    history.erase(history.begin(), history.end() - TEMP_HISTORY_KEEP);
  }
  if (history.size() != TEMP_HISTORY_KEEP) {
    return false;
  }
  const auto [low, high] = std::minmax_element(history.begin(), history.end());
  // 70.0, 70.4, 70.8 spread 0.8 and pass. 70, 72, 71 spread 2 but rose 1 and pass. 72, 70, 71
  // fail.
  return *high - *low < 1.0F || rose_by(history, 1.0F);
}

// With no earlier value nothing counts as changed. A NaN on either side always counts as changed.
bool tuning_changed(std::optional<float> last, float now) { return last && !(*last == now); }

bool fan_update_stale(Clock::time_point last_update, Clock::time_point now, bool fan_hold) {
  // The now > last_update test makes a stamp from the future count as fresh.
  return !fan_hold && now > last_update && now - last_update > FAN_UPDATE_STALE;
}

} // namespace kestrom::autotune
