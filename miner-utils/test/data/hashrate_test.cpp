#include "miner_utils/data/hashrate.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace miner_utils::data {
namespace {

using namespace std::chrono_literals;
using testing::StoreFixture;

const Instant T{std::chrono::hours(1000)};

BoardStats board_with(std::vector<std::vector<Instant>> chip_times, float hash_factor = 514.0F) {
  BoardStats board = init_board_stats(T, 0, static_cast<std::uint32_t>(chip_times.size()), 2, hash_factor);
  for (std::size_t c = 0; c < chip_times.size(); ++c) {
    for (Instant t : chip_times[c]) {
      board.chip_nonce_times[c].push_back(t);
    }
  }
  return board;
}

bool finite(const BoardHashrate &h) {
  return std::isfinite(h.hashrate) && std::isfinite(h.expected_pct) && std::isfinite(h.fill_pct);
}

TEST(HashrateStats, EmptyListsGiveZero) {
  EXPECT_EQ(hashrate_stats(board_with({{}, {}}), std::vector<float>{485.0F, 485.0F}, HASHES_PER_DIFFICULTY, T),
            BoardHashrate{});
  EXPECT_EQ(hashrate_stats(board_with({}), {}, HASHES_PER_DIFFICULTY, T), BoardHashrate{});
}

TEST(HashrateStats, CountsFromTheLatestFirstEntry) {
  // Chip A [t1, t2, t4], chip B [t3, t5]: t0 is t3 and t3, t4, t5 count.
  const Instant t1 = T, t2 = T + 1s, t3 = T + 2s, t4 = T + 3s, t5 = T + 4s;
  const BoardStats board = board_with({{t1, t2, t4}, {t3, t5}});
  const std::vector<float> targets{500.0F, 500.0F};
  const auto h = hashrate_stats(board, targets, HASHES_PER_DIFFICULTY, t3 + 10s);
  const float rate = 128.0F * HASHES_PER_DIFFICULTY * 3.0F / 10.0F / 1e6F;
  EXPECT_EQ(h.hashrate, rate);
  EXPECT_EQ(h.expected_pct, std::round(rate / (514.0F * 1000.0F) * 100.0F * 10.0F) / 10.0F);
  EXPECT_EQ(h.fill_pct, 0.3F);
}

TEST(HashrateStats, FillOfTheChipLists) {
  std::vector<Instant> full(1000, T), half(500, T);
  EXPECT_EQ(hashrate_stats(board_with({full, half, {}}), {}, HASHES_PER_DIFFICULTY, T + 1s).fill_pct, 50.0F);
  EXPECT_EQ(hashrate_stats(board_with({full, full}), {}, HASHES_PER_DIFFICULTY, T + 1s).fill_pct, 100.0F);
}

TEST(HashrateStats, NoDivisorGivesZero) {
  const BoardStats board = board_with({{T}, {T + 1s}});
  // No time since t0, and no expected rate: both would divide by zero.
  const auto at_t0 = hashrate_stats(board, std::vector<float>{485.0F, 485.0F}, HASHES_PER_DIFFICULTY, T + 1s);
  EXPECT_EQ(at_t0.hashrate, 0.0F);
  EXPECT_EQ(at_t0.expected_pct, 0.0F);
  const auto no_targets = hashrate_stats(board, {}, HASHES_PER_DIFFICULTY, T + 5s);
  EXPECT_GT(no_targets.hashrate, 0.0F);
  EXPECT_EQ(no_targets.expected_pct, 0.0F);
  const auto before_t0 = hashrate_stats(board, {}, HASHES_PER_DIFFICULTY, T);
  EXPECT_TRUE(finite(at_t0) && finite(no_targets) && finite(before_t0));
  EXPECT_EQ(before_t0.hashrate, 0.0F);
}

// Shares of board 0 at the given offsets from the fixture's start, difficulties likewise.
struct Window {
  StoreFixture f;
  Instant t0;

  Window() : t0(f.clock.now()) { f.add_board(0, 1); }

  void difficulty_at(std::chrono::seconds at, float difficulty) {
    f.data->difficulties.try_write().value()->push_back({t0 + at, difficulty});
  }
  void share_at(std::chrono::seconds at) { (**f.data->boards.try_write())[0]->share_times.push_back(t0 + at); }
  std::optional<float> read(std::chrono::seconds window, std::chrono::seconds end) {
    return f.run(read_history_window(*f.data, window, t0 + end));
  }
};

TEST(ReadHistoryWindow, WeightsEachShareWithTheDifficultyInForce) {
  Window w;
  w.difficulty_at(0s, 512.0F);
  w.difficulty_at(500s, 1024.0F);
  for (auto at : {0s, 100s, 200s, 500s, 600s, 900s}) {
    w.share_at(at);
  }
  // Window [0, 900): three shares at 512, two at 1024 (the one at 500 s among them); 900 s is past it.
  const auto rate = w.read(900s, 900s);
  ASSERT_TRUE(rate.has_value());
  const float weighted = 512.0F * 3.0F + 1024.0F * 2.0F;
  EXPECT_EQ(*rate, weighted * HASHES_PER_DIFFICULTY / 900.0F / 1e6F);
}

TEST(ReadHistoryWindow, ShortenedToTheFirstDifficulty) {
  Window w;
  w.difficulty_at(600s, 256.0F);
  w.share_at(700s);
  // Window [0, 900) starts before the first difficulty: it counts from 600 s on, 300 s long.
  const auto rate = w.read(900s, 900s);
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(*rate, 256.0F * HASHES_PER_DIFFICULTY / 300.0F / 1e6F);
}

TEST(ReadHistoryWindow, NoDifficultyAndNoLength) {
  Window w;
  w.share_at(100s);
  EXPECT_FALSE(w.read(900s, 900s).has_value());
  // The only difficulty arrives after the window: the window has no length left.
  w.difficulty_at(1000s, 512.0F);
  const auto rate = w.read(900s, 900s);
  ASSERT_TRUE(rate.has_value());
  EXPECT_EQ(*rate, 0.0F);
  // Shares outside the window do not count.
  w.difficulty_at(0s, 512.0F);
  EXPECT_EQ(w.read(50s, 90s), 0.0F);
}

TEST(UpdateHistoryWindow, StepsAndPoints) {
  struct Case {
    std::uint64_t span;
    std::uint64_t step;
    std::chrono::seconds run_age; // how long before now the run started
    std::size_t points;
    std::int64_t spacing;
  };
  // The clock stands 20 min into an hour: 1700000000 s is 22:13:20 UTC.
  const Case cases[] = {
      {172800, 90, 3600s, 29, 120},      // 90 s is rounded up to 2 min: 29 whole steps of the last hour
      {3600, 7200, 7200s, 1, 3600},      // step at most the span: the last whole hour
      {3600, 3600, 1800s, 0, 0},         // the run started inside the last hour: no whole hour
      {172800, 0, 3600s, 0, 0},          // no step
      {172800, 3600, 200000s, 48, 3600}, // 48 h of hourly points
  };
  for (const auto &c : cases) {
    StoreFixture f;
    *f.data->start_time.try_write().value() = f.clock.utc_now() - c.run_age;
    const auto points = f.run(update_history_window(*f.data, c.span, c.step));
    ASSERT_EQ(points.size(), c.points) << c.span << "/" << c.step;
    for (std::size_t i = 1; i < points.size(); ++i) {
      EXPECT_EQ(points[i].first - points[i - 1].first, c.spacing);
    }
    if (!points.empty()) {
      EXPECT_EQ(points.back().first + c.spacing, 1700000000 / c.spacing * c.spacing);
      EXPECT_EQ(points.back().second, 0.0F);
    }
  }
}

TEST(UpdateHistoryWindow, PointsCarryTheirStepsShares) {
  StoreFixture f;
  f.add_board(0, 1);
  // The clock stands at 22:13:20; the run started at 20:00:00.
  *f.data->start_time.try_write().value() = UtcTime(std::chrono::seconds(1699999200 - 7200));
  const Instant now = f.clock.now();
  f.data->difficulties.try_write().value()->push_back({now - 3h, 1000.0F});
  // Two shares in 21:00-22:00 (the last whole hour), one in 20:00-21:00.
  for (auto ago : {5000s, 3000s, 1000s}) {
    (**f.data->boards.try_write())[0]->share_times.push_back(now - 800s - ago);
  }
  const auto points = f.run(update_history_window(*f.data, 172800, 3600));
  ASSERT_EQ(points.size(), 2U);
  EXPECT_EQ(points[0], (std::pair<std::int64_t, float>{1699992000, 1000.0F * HASHES_PER_DIFFICULTY / 3600.0F / 1e6F}));
  EXPECT_EQ(points[1], (std::pair<std::int64_t, float>{1699995600, 2000.0F * HASHES_PER_DIFFICULTY / 3600.0F / 1e6F}));
}

TEST(PushHashrateHistory, KeepsTheNewest720) {
  StoreFixture f;
  f.add_board(0, 2);
  f.add_board(2, 2);
  // Board 2 has no target list in a configuration of one board: it still counts.
  f.data->hw_config.try_write().value()->core_clk.resize(1);
  {
    auto slots = f.data->boards.try_write().value();
    for (std::size_t board : {0, 2}) {
      for (auto &times : (*slots)[board]->chip_nonce_times) {
        times.push_back(f.clock.now());
      }
    }
  }
  f.clock.advance(10s);
  for (int i = 0; i < 725; ++i) {
    f.run(push_hashrate_history(*f.data));
  }
  const auto history = *f.data->hashrate_history.try_read().value();
  ASSERT_EQ(history.size(), HASHRATE_HISTORY_KEEP);
  const float one_board = 128.0F * HASHES_PER_DIFFICULTY * 2.0F / 10.0F / 1e6F;
  EXPECT_EQ(history.back(), (HashrateSample{1700000010, one_board + one_board}));
}

} // namespace
} // namespace miner_utils::data
