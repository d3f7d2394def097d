/*
 * Checks the autofan decision helpers as plain functions, with no API or timers involved.
 * autofan_speed takes a summary, board temperatures, a temperature history and an operating
 * temperature. It returns an error, no change (nullopt) or a new fan speed. The history those
 * calls read is the one push_temp_sample keeps, and push_temp_sample also says when a fan hold may
 * end. The remaining helpers judge whether the tuning moved and whether the last fan update has
 * gone stale.
 */
#include "kestrom/autotune/autofan.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrom::autotune {
namespace {

using namespace std::chrono_literals;
using miner_utils::api::HbDataF32;
using miner_utils::api::SummaryResponse;

// Used to show that unreadable sensors are skipped and that a non-number operating temperature
// gives no change rather than an error.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Only the fan speed and the shutdown temperature are filled in; an empty fan speed makes
// autofan_speed fail, as MissingValuesAreErrors checks.
SummaryResponse summary(std::optional<std::uint32_t> fan, float shutdown) {
  SummaryResponse s;
  s.fans.fans_speed = fan;
  s.misc.shutdown_temp = shutdown;
  return s;
}

// Board 0 reads 4 degrees below `hottest` and `hottest` itself, and board 1 reads nothing, so the
// hottest reading is exactly `hottest`; for example temps_at(58) gives 54 and 58.
Temps temps_at(float hottest) { return {HbDataF32{0, {hottest - 4.0F, hottest}, 0.0F}, HbDataF32{1, {}, 0.0F}}; }

TEST(Autofan, SpeedTable) {
  struct Case {
    const char *what;
    std::uint32_t fan;
    float shutdown;
    float operating;
    std::vector<float> history; // the hottest board is its newest sample
    std::optional<std::uint32_t> posted;
  };
  // The posted column is nullopt whenever the new speed equals the current one, and results are
  // clamped to 30..100. Worked through: 62.5 is 2.5 above 60 and rose 2.5 over the history, so 40
  // becomes 40+2+25=67; the same rise within 3 degrees of a 65 shutdown jumps straight to 100.
  const Case cases[] = {
      {"2 below, stable", 50, 90.0F, 60.0F, {58.0F, 58.0F, 58.0F}, 48},
      {"2 below at the floor: 28 clamps to 30, unchanged", 30, 90.0F, 60.0F, {58.0F, 58.0F, 58.0F}, std::nullopt},
      {"below, fan at 1: 0 clamps to 30", 1, 90.0F, 60.0F, {50.0F, 50.0F, 50.0F}, 30},
      {"below but rising by 1", 50, 90.0F, 60.0F, {56.0F, 56.5F, 57.0F}, 52},
      {"5 above: +10", 50, 90.0F, 60.0F, {65.0F, 65.0F, 65.0F}, 60},
      {"5 above near the top", 95, 90.0F, 60.0F, {65.0F, 65.0F, 65.0F}, 100},
      {"2 above: +2", 50, 90.0F, 60.0F, {62.0F, 62.0F, 62.0F}, 52},
      {"on target", 50, 90.0F, 60.0F, {60.5F, 60.5F, 60.5F}, std::nullopt},
      {"exactly 1 below is on target", 50, 90.0F, 60.0F, {59.0F, 59.0F, 59.0F}, std::nullopt},
      {"rising by 2.5 within 3 of shutdown", 40, 65.0F, 60.0F, {60.0F, 61.0F, 62.5F}, 100},
      {"rising by 2.5, far from shutdown: +2 +25", 40, 80.0F, 60.0F, {60.0F, 61.0F, 62.5F}, 67},
      {"near shutdown but not rising fast", 40, 65.0F, 60.0F, {62.0F, 62.0F, 62.5F}, 42},
      {"two samples never rise", 50, 65.0F, 60.0F, {55.0F, 62.5F}, 52},
      {"operating temperature not a number", 50, 90.0F, NaN, {58.0F, 58.0F, 58.0F}, std::nullopt},
  };
  for (const auto &c : cases) {
    // The hottest board is taken from the newest history sample, so the temperatures and the
    // history always agree.
    const auto got = autofan_speed(summary(c.fan, c.shutdown), temps_at(c.history.back()), c.history, c.operating);
    // Every case must succeed; only the posted speed differs from case to case.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.posted) << c.what;
  }
}

TEST(Autofan, MissingValuesAreErrors) {
  const std::vector<float> history{60.0F, 60.0F, 60.0F};
  auto text = [&](const std::optional<SummaryResponse> &s, const std::optional<Temps> &t) {
    // The error is checked by its fmt-formatted text.
    return fmt::format("{}", autofan_speed(s, t, history, 60.0F).error());
  };
  EXPECT_EQ(text(std::nullopt, temps_at(60.0F)), "Failed to retrieve summary");
  EXPECT_EQ(text(summary(std::nullopt, 90.0F), temps_at(60.0F)), "Failed to retrieve fan speed");
  EXPECT_EQ(text(summary(50, 90.0F), std::nullopt), "Failed to retrieve temps");
}

TEST(Autofan, HottestBoard) {
  // NaN readings are skipped, so board 2's 43.5 beats board 0's 41.
  EXPECT_EQ(max_hashboard_temp(Temps{HbDataF32{0, {NaN, 41.0F}, 0}, HbDataF32{2, {43.5F, NaN}, 0}}), 43.5F);
  // With no usable reading, whether all NaN or no boards, the result falls back to 100.
  EXPECT_EQ(max_hashboard_temp(Temps{HbDataF32{0, {NaN}, 0}}), 100.0F);
  EXPECT_EQ(max_hashboard_temp(Temps{}), 100.0F);
}

TEST(Autofan, TemperatureHistoryReleasesTheHold) {
  struct Case {
    std::vector<float> samples;
    std::vector<float> kept;
    bool release;
  };
  // The history keeps only the three newest samples, so the 70 in the last case is dropped and the
  // decision rests on the other three; fewer than three samples never release.
  const Case cases[] = {
      {{60.0F, 60.4F, 60.9F}, {60.0F, 60.4F, 60.9F}, true},  // spread 0.9
      {{60.0F, 59.0F, 60.5F}, {60.0F, 59.0F, 60.5F}, false}, // spread 1.5, rise 0.5
      {{60.0F, 59.0F, 61.0F}, {60.0F, 59.0F, 61.0F}, true},  // rise 1.0
      {{60.0F, 60.0F}, {60.0F, 60.0F}, false},               // too few
      {{70.0F, 60.0F, 60.4F, 60.9F}, {60.0F, 60.4F, 60.9F}, true},
  };
  for (const auto &c : cases) {
    std::vector<float> history;
    bool release = false;
    for (float t : c.samples) {
      // Only the result of the last push is checked.
      release = push_temp_sample(history, t);
    }
    EXPECT_EQ(history, c.kept);
    EXPECT_EQ(release, c.release) << c.samples.size();
  }
}

TEST(Autofan, ChangesAndStaleness) {
  EXPECT_FALSE(tuning_changed(std::nullopt, 500.0F));
  EXPECT_FALSE(tuning_changed(500.0F, 500.0F));
  EXPECT_TRUE(tuning_changed(500.0F, 525.0F));
  // NaN against NaN counts as a change because NaN never compares equal; a missing previous value
  // never counts.
  EXPECT_TRUE(tuning_changed(NaN, NaN));

  const Clock::time_point t0{};
  // A gap of exactly 120 s is not stale and 121 s is; the true flag turns staleness off, and a
  // second time point earlier than the first is never stale.
  EXPECT_FALSE(fan_update_stale(t0, t0 + 120s, false));
  EXPECT_TRUE(fan_update_stale(t0, t0 + 121s, false));
  EXPECT_FALSE(fan_update_stale(t0, t0 + 121s, true));
  EXPECT_FALSE(fan_update_stale(t0 + 200s, t0, false));
}

} // namespace
} // namespace kestrom::autotune
