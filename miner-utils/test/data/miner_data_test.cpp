/*
 * Tests the MinerData store through StoreFixture: retention of share, difficulty and latency
 * lists, the cap on chip nonce lists, InstantRing growth, missing boards, board defaults,
 * temperature staleness, pool selection and refresh_miner_data. Each test builds a fresh fixture,
 * drives the store's coroutines with f.run and moves the fixture clock with advance to cross time
 * limits.
 */
#include "miner_utils/data/miner_data.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace miner_utils::data {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::StoreFixture;

// Selects which list entries_after records into and then counts.
enum class List { Shares, Difficulties, Latencies };

// Records one entry, lets `age` pass, records another; the first stays or goes.
std::size_t entries_after(List list, std::chrono::nanoseconds age) {
  // Each call gets a fresh fixture, so the cases share no state; board 1 must exist for
  // record_board_nonce(1).
  StoreFixture f;
  f.add_board(1, 4);
  auto record = [&]() -> boost::asio::awaitable<void> {
    switch (list) {
    case List::Shares: co_await f.data->record_board_nonce(1); break;
    case List::Difficulties: co_await f.data->record_difficulty(512.0F); break;
    case List::Latencies: co_await f.data->record_pool_latency(14400, 0.25F); break;
    }
  };
  f.run(record());
  // The second record comes `age` after the first, and it may trim the first entry.
  f.clock.advance(age);
  f.run(record());
  switch (list) {
  case List::Shares: return f.board(1).share_times.size();
  case List::Difficulties: return f.data->difficulties.try_read().value()->size();
  // The latency case breaks out of the switch to the count below, so every path returns.
  case List::Latencies: break;
  }
  return f.data->latencies.try_read().value()->size();
}

TEST(MinerData, RetentionEdges) {
  struct Case {
    List list;
    std::chrono::nanoseconds age;
    std::size_t entries;
  };
  // The cases bracket each limit. Shares and difficulties keep an entry at 100 ms under 176400 s
  // (49 h) and drop it at 176400 s. Latencies do the same at 14400 s (4 h).
  const Case cases[] = {
      {List::Shares, 176400s, 1},       {List::Shares, 176399900ms, 2},       {List::Shares, 1s, 2},
      {List::Difficulties, 176400s, 1}, {List::Difficulties, 176399900ms, 2}, {List::Latencies, 14400s, 1},
      {List::Latencies, 14399900ms, 2}, {List::Latencies, 176399900ms, 1},
  };
  for (const auto &c : cases) {
    // The failure message prints the list's enum value and the age in seconds.
    EXPECT_EQ(entries_after(c.list, c.age), c.entries)
        << static_cast<int>(c.list) << " after " << std::chrono::duration<double>(c.age).count() << " s";
  }
}

TEST(MinerData, ShareTrimKeepsOrderAndRecent) {
  StoreFixture f;
  f.add_board(0, 1);
  for (int i = 0; i < 5; ++i) {
    f.run(f.data->record_board_nonce(0));
    f.clock.advance(20h);
  }
  // Entries at 0, 20, 40, 60 and 80 h; at 100 h only those of 60 and 80 h are younger than 49 h.
  f.run(f.data->record_board_nonce(0));
  const auto times = f.board(0).share_times;
  ASSERT_EQ(times.size(), 3U);
  EXPECT_EQ(times[2], f.clock.now());
  EXPECT_EQ(times[2] - times[0], 40h);
  EXPECT_EQ(f.board(0).last_nonce, f.clock.now());
}

TEST(MinerData, ChipListsKeepTheNewestThousand) {
  StoreFixture f;
  f.add_board(2, 3);
  const Instant first = f.clock.now();
  // 1001 pushes 1 ms apart pass the cap of 1000 by one, so only the first entry is dropped and the
  // front becomes first + 1 ms.
  for (int i = 0; i < 1001; ++i) {
    f.run(f.data->push_chip_nonce_time(2, 1));
    f.clock.advance(1ms);
  }
  const auto board = f.board(2);
  ASSERT_EQ(board.chip_nonce_times[1].size(), 1000U);
  EXPECT_EQ(board.chip_nonce_times[1].front(), first + 1ms);
  // Room for exactly the entries kept.
  EXPECT_EQ(board.chip_nonce_times[1].capacity(), CHIP_NONCE_KEEP);
  // Chip 0 of the same board got no pushes and stays empty.
  EXPECT_TRUE(board.chip_nonce_times[0].empty());

  // A chip past the board's lists only marks the board.
  f.clock.advance(1s);
  // Chip 3 on a board of three chips is past its lists: only last_nonce moves and the lists
  // compare equal.
  f.run(f.data->push_chip_nonce_time(2, 3));
  EXPECT_EQ(f.board(2).last_nonce, f.clock.now());
  EXPECT_EQ(f.board(2).chip_nonce_times, board.chip_nonce_times);
}

// A ring doubles while small, then grows by a fixed step: a share list past its reserve late in
// a long run must not take a block of twice its size. The entries stay in order across each move.
TEST(MinerData, InstantRingGrowsInStepsOnceLarge) {
  InstantRing ring;
  std::vector<std::size_t> rooms;
  const Instant start{};
  for (std::size_t i = 0; i < SHARE_ROOM + 1; ++i) {
    // After pushes of 0, 1 and 2 s, popping two leaves one entry at 2 s, so later pushes wrap past
    // the buffer's end.
    if (i == 3) {
      ring.pop_front(2); // the buffer wraps
    }
    ring.push_back(start + std::chrono::seconds(i));
    // Records the capacity only when it changes.
    if (rooms.empty() || rooms.back() != ring.capacity()) {
      rooms.push_back(ring.capacity());
    }
  }
  // The capacity doubles up to 8192, then grows by 4096 at a time.
  EXPECT_THAT(rooms, ElementsAre(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12288, 16384, 20480));
  // SHARE_ROOM + 1 pushes less the two pops.
  ASSERT_EQ(ring.size(), SHARE_ROOM - 1);
  for (std::size_t k = 0; k < ring.size(); ++k) {
    // Entry k holds k + 2 s because 0 s and 1 s were popped, so the order survives every move.
    ASSERT_EQ(ring[k], start + std::chrono::seconds(k + 2));
  }

  InstantRing shares;
  shares.reserve(SHARE_ROOM);
  for (std::size_t i = 0; i < SHARE_ROOM + 1; ++i) {
    shares.push_back(start);
  }
  // One push past the reserve adds one GROW_STEP rather than doubling.
  EXPECT_EQ(shares.capacity(), SHARE_ROOM + InstantRing::GROW_STEP);
}

TEST(MinerData, NonceForMissingBoardDoesNothing) {
  StoreFixture f;
  f.add_board(0, 2);
  // Only slot 0 holds a board: nonces for boards 1, 3 and 7 must neither create slots nor touch
  // board 0.
  f.run(f.data->record_board_nonce(1));
  f.run(f.data->record_board_nonce(3));
  f.run(f.data->push_chip_nonce_time(1, 0));
  f.run(f.data->push_chip_nonce_time(7, 0));
  const auto slots = *f.data->boards.try_read().value();
  EXPECT_FALSE(slots[1] || slots[2]);
  EXPECT_FALSE(slots[0]->last_nonce.has_value());
}

TEST(MinerData, ClearChipStatsEmptiesOnlyChipLists) {
  StoreFixture f;
  f.add_board(0, 2);
  f.run(f.data->push_chip_nonce_time(0, 0));
  f.run(f.data->record_board_nonce(0));
  // Clearing empties the chip lists but keeps their capacity, and leaves the share times alone.
  f.run(f.data->clear_chip_stats());
  const auto board = f.board(0);
  EXPECT_TRUE(board.chip_nonce_times[0].empty());
  EXPECT_EQ(board.chip_nonce_times[0].capacity(), CHIP_NONCE_KEEP);
  EXPECT_EQ(board.share_times.size(), 1U);
}

TEST(MinerData, InitBoardStats) {
  StoreFixture f;
  // The arguments are the index, the chip count, the sensor count and the hash factor, as the
  // checks below show.
  const auto board = f.data->init_board_stats(1, 126, 4, 894.0F);
  EXPECT_EQ(board.index, 1U);
  EXPECT_EQ(board.created, f.clock.now());
  EXPECT_EQ(board.temps, std::vector<float>(4, 0.0F));
  ASSERT_EQ(board.chip_clocks.size(), 126U);
  EXPECT_EQ(board.chip_clocks[125].clk(), 400.0F);
  EXPECT_EQ(board.chip_nonce_times.size(), 126U);
  EXPECT_EQ(board.spare_chip_times.size(), 126U);
  EXPECT_EQ(board.share_times.capacity(), SHARE_ROOM);
  EXPECT_EQ(board.baud, 115200U);
  EXPECT_EQ(board.nonce_difficulty, 128U);
  EXPECT_EQ(board.hash_factor, 894.0F);
  EXPECT_FALSE(board.last_nonce.has_value());
}

// Builds count pools named pool<i>, login<i> and pw<i>, with the given selected index.
config::GlobalConfig pools(std::size_t count, std::size_t sc_index) {
  config::GlobalConfig global;
  for (std::size_t i = 0; i < count; ++i) {
    global.stratum_configs.push_back(
        {"pool" + std::to_string(i), "login" + std::to_string(i), "pw" + std::to_string(i)});
  }
  global.sc_index = sc_index;
  return global;
}

// A sensor that stopped answering keeps its last value in the record, but nothing that reads the
// temperatures through the accessors may take it for current once it is a minute old.
TEST(MinerData, TemperaturesGoStaleAfterAMinuteWithoutAGoodRead) {
  StoreFixture f;
  auto board = f.data->init_board_stats(0, 4, 2, 514.0F);
  const Instant start = f.clock.now();
  // A sensor that was never read has no fresh value.
  EXPECT_THAT(fresh_temps(board, start), ElementsAre(std::nullopt, std::nullopt)) << "never read";
  // A new board is measured from its creation time; the minute is inclusive, so it is stale only
  // at 60 s + 1 ns.
  EXPECT_FALSE(temps_stale(board, start + 60s)) << "a new board has a minute for its first read";
  EXPECT_TRUE(temps_stale(board, start + 60s + 1ns));

  board.temps = {70.0F, 71.0F};
  board.temp_read_at = {start + 10s, start + 20s};
  EXPECT_EQ(last_temp_read(board), start + 20s);
  // Each sensor ages alone: sensor 0, read at 10 s, is fresh at 70 s and gone at 75 s, while
  // sensor 1 lasts until 80 s.
  EXPECT_THAT(fresh_temps(board, start + 70s), ElementsAre(70.0F, 71.0F));
  EXPECT_THAT(fresh_temps(board, start + 75s), ElementsAre(std::nullopt, 71.0F));
  // Staleness counts from the latest read, at 20 s, so the board goes stale only after 80 s.
  EXPECT_FALSE(temps_stale(board, start + 80s));
  EXPECT_TRUE(temps_stale(board, start + 80s + 1ns));
  EXPECT_EQ(fresh_temp(board, 2, start + 20s), std::nullopt) << "no such sensor";
}

TEST(MinerData, PoolSelection) {
  struct Case {
    std::size_t entries;
    std::size_t index;
    std::uint32_t mode;
    std::size_t value;
    std::size_t expected;
  };
  // Each case holds the entries, start index, mode, value and expected index. In mode 0, index 0
  // goes to 1 and index 2 goes to 0, whatever the value. Mode 1 with value 5 on three entries
  // gives 2. With no entries the index stays 0.
  for (const auto &c :
       {Case{3, 0, 1, 5, 2}, Case{3, 2, 0, 0, 0}, Case{3, 0, 0, 9, 1}, Case{0, 0, 1, 5, 0}, Case{0, 0, 0, 0, 0}}) {
    StoreFixture f;
    *f.data->global_config.try_write().value() = pools(c.entries, c.index);
    f.run(f.data->set_stratum_config_index(c.mode, c.value));
    EXPECT_EQ(f.data->global_config.try_read().value()->sc_index, c.expected)
        << c.entries << " entries, mode " << c.mode << ", value " << c.value;
  }

  StoreFixture f;
  // Before any configuration is stored, the URL getters return empty strings.
  EXPECT_EQ(f.run(f.data->get_first_pool_url()), "");
  EXPECT_EQ(f.run(f.data->get_current_pool_url()), "");
  f.run(f.data->refresh_miner_data(pools(3, 0), config::HwConfig{}));
  EXPECT_TRUE(f.run(f.data->is_primary_pool()));
  // Stepping off index 0 makes index 1 current, while the first URL stays pool0.
  f.run(f.data->set_stratum_config_index(0, 0));
  EXPECT_FALSE(f.run(f.data->is_primary_pool()));
  EXPECT_EQ(f.run(f.data->get_current_pool_url()), "pool1");
  EXPECT_EQ(f.run(f.data->get_current_password()), "pw1");
  EXPECT_EQ(f.run(f.data->get_first_pool_url()), "pool0");
  // Only the first six characters of the worker name are compared.
  EXPECT_EQ(f.run(f.data->get_worker_name()).substr(0, 6), "login1");
}

TEST(MinerData, RefreshStartsTheRunAfresh) {
  StoreFixture f;
  f.add_board(0, 2);
  f.run(f.data->record_difficulty(64.0F));
  f.run(f.data->record_pool_latency(14400, 0.5F));
  *f.data->accepted.try_write().value() = 7;
  *f.data->pool_status.try_write().value() = 1;
  *f.data->temp_sensor_info.try_write().value() = {TempSensorType::Board, 4};
  *f.data->psu_info.try_write().value() = api::PsuInfo{1, 2, 12000, 15000};
  f.data->psu_stats.try_write().value()->input_power = 3000.0F;
  f.data->hashrate_history.try_write().value()->push_back({1, 2.0F});
  // Advancing the clock makes the new start time differ from the fixture's start.
  f.clock.advance(10s);

  config::HwConfig hw;
  hw.fans_speed = 70;
  // The refresh resets the counters, boards, lists, pool status, sensor info and PSU data. It
  // builds the LEDs once, sets the fans from the new hardware configuration and reads the network
  // again.
  f.run(f.data->refresh_miner_data(pools(2, 0), hw));

  EXPECT_EQ(*f.data->start_time.try_read().value(), f.clock.utc_now());
  EXPECT_EQ(f.data->global_config.try_read().value()->stratum_configs.size(), 2U);
  EXPECT_EQ(f.data->hw_config.try_read().value()->fans_speed, 70U);
  EXPECT_EQ(*f.data->accepted.try_read().value(), 0U);
  EXPECT_EQ(*f.data->boards.try_read().value(), BoardSlots{});
  EXPECT_TRUE(f.data->difficulties.try_read().value()->empty());
  EXPECT_TRUE(f.data->latencies.try_read().value()->empty());
  EXPECT_EQ(f.leds_built, 1);
  EXPECT_EQ(f.fan_speeds, std::vector<std::uint32_t>{70});
  EXPECT_EQ(*f.data->pool_status.try_read().value(), 0U);
  EXPECT_EQ(*f.data->temp_sensor_info.try_read().value(), (TempSensorInfo{TempSensorType::NotDetected, 0}));
  EXPECT_FALSE(f.data->psu_info.try_read().value()->has_value());
  EXPECT_EQ(*f.data->psu_stats.try_read().value(), initial_psu_stats());
  EXPECT_EQ(f.data->psu_stats.try_read().value()->target_voltage, 12000U);
  EXPECT_EQ(*f.data->network.try_read().value(), f.network_to_read);
  // The history spans runs.
  EXPECT_EQ(f.data->hashrate_history.try_read().value()->size(), 1U);
}

// A run start passes no configuration: what the API stored while the boards were identified stays,
// and the fans run at the stored speed.
TEST(MinerData, ARefreshWithoutConfigurationsKeepsTheStoredOnes) {
  StoreFixture f;
  *f.data->global_config.try_write().value() = pools(3, 1);
  f.data->hw_config.try_write().value()->fans_speed = 40;
  // With no configurations passed, the stored ones stay and the fans run at the stored 40.
  f.run(f.data->refresh_miner_data(std::nullopt, std::nullopt));
  EXPECT_EQ(*f.data->global_config.try_read().value(), pools(3, 1));
  EXPECT_EQ(f.data->hw_config.try_read().value()->fans_speed, 40U);
  EXPECT_EQ(f.fan_speeds, std::vector<std::uint32_t>{40});
}

} // namespace
} // namespace miner_utils::data
