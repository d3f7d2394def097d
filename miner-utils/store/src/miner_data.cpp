/*
 * Implements the shared store. The constructor gives each field its start value and lock rank, the
 * pool accessors copy from the global configuration under its read lock, and the recorders update
 * board, difficulty and latency data under one write lock each. Share, difficulty and latency
 * lists drop their expired leading entries when a new one is appended, so they stay oldest first.
 * refresh_miner_data resets the fields for a new run, taking their locks in turn.
 */
#include "miner_utils/data/miner_data.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "common/clock.hpp"
#include "miner_utils/data/lock_ranks.hpp"

namespace miner_utils::data {
namespace {

namespace rank = lock_rank;

// The number of leading entries that are `limit` old or older. The lists are oldest first
// (every entry is appended with the monotonic now), so the first entry younger than the limit
// ends the count; the clock is read afresh for each entry examined.
template <typename List, typename TimeOf>
std::size_t expired_prefix(const List &list, std::chrono::nanoseconds limit, TimeOf time_of) {
  std::size_t n = 0;
  while (n < list.size() && elapsed(common::Clock::now(), time_of(list[n])) >= limit) {
    ++n;
  }
  return n;
}

// Lets expired_prefix read a list of plain instants, such as a board's share times.
Instant instant_of(Instant t) { return t; }

template <typename Sample> Instant time_of_sample(const Sample &s) { return s.time; }

template <typename Sample> void trim_samples(std::deque<Sample> &samples, std::chrono::nanoseconds limit) {
  const auto n = expired_prefix(samples, limit, time_of_sample<Sample>);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
}

// A window beyond the clock's range keeps everything.
std::chrono::nanoseconds window_of(std::uint64_t seconds) {
  // The largest whole number of seconds that fits in signed 64-bit nanoseconds, about 9.2e9 s;
  // converting a larger value would overflow.
  constexpr auto MAX_SECONDS = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000);
  return seconds > MAX_SECONDS ? std::chrono::nanoseconds::max() : std::chrono::seconds(seconds);
}

} // namespace

api::PsuStats initial_psu_stats() {
  api::PsuStats stats;
  stats.target_voltage = 12000;
  return stats;
}

// The global configuration starts default-constructed, not loaded. Fields in the lock order get
// their rank from lock_ranks.hpp, and the others get LockRank::alone under their own name. Because
// difficulties ranks before boards, a task may take the boards while holding the difficulties, as
// read_history_window does.
MinerData::MinerData(StoreServices services, config::HwConfig hw, std::shared_ptr<ledctl::LedCtl> leds_handle,
                     std::shared_ptr<fans::Fans> fans_handle, NetworkInfo network_info)
    : start_time(common::Clock::utc_now(), common::LockRank::alone("start_time")),
      global_config(config::GlobalConfig{}, common::LockRank::alone("global_config")),
      hw_config(std::move(hw), rank::hw_config), global_config_file(rank::global_config_file),
      hw_config_file(rank::hw_config_file), accepted(0, common::LockRank::alone("accepted")),
      rejected(0, common::LockRank::alone("rejected")),
      last_accepted_share(std::nullopt, common::LockRank::alone("last_accepted_share")),
      last_work(std::nullopt, common::LockRank::alone("last_work")),
      work_received(0, common::LockRank::alone("work_received")),
      pool_difficulty(0.0F, common::LockRank::alone("pool_difficulty")), boards(BoardSlots{}, rank::boards),
      difficulties(std::deque<DifficultySample>{}, rank::difficulties),
      latencies(std::deque<LatencySample>{}, common::LockRank::alone("latencies")),
      leds(std::move(leds_handle), rank::leds), fans(std::move(fans_handle), rank::fans),
      pool_status(0, common::LockRank::alone("pool_status")),
      temp_sensor_info(TempSensorInfo{}, rank::temp_sensor_info), psu_info(std::nullopt, rank::psu_info),
      psu_stats(initial_psu_stats(), rank::psu_stats),
      network(std::move(network_info), common::LockRank::alone("network")),
      hashrate_history(std::deque<HashrateSample>{}, common::LockRank::alone("hashrate_history")),
      services_(std::move(services)) {}

boost::asio::awaitable<std::string> MinerData::get_current_pool_url() {
  const auto config = co_await global_config.read();
  co_return config::get_stratum_config(*config, 0).pool;
}

boost::asio::awaitable<std::string> MinerData::get_worker_name() {
  config::GlobalConfig copy = *co_await global_config.read();
  // Built after the lock is released: the worker name reads the device id.
  co_return config::worker_login(copy);
}

boost::asio::awaitable<std::string> MinerData::get_current_password() {
  const auto config = co_await global_config.read();
  co_return config::get_stratum_config(*config, 0).password;
}

boost::asio::awaitable<std::string> MinerData::get_first_pool_url() {
  const auto config = co_await global_config.read();
  co_return config::get_stratum_config(*config, 1).pool;
}

boost::asio::awaitable<bool> MinerData::is_primary_pool() {
  const auto config = co_await global_config.read();
  // The primary pool is entry index 0.
  co_return config->sc_index == 0;
}

boost::asio::awaitable<void> MinerData::set_stratum_config_index(std::uint32_t mode, std::size_t value) {
  auto config = co_await global_config.write();
  config::set_stratum_config_index(*config, mode, value);
}

boost::asio::awaitable<void> MinerData::record_board_nonce(std::uint32_t board) {
  auto slots = co_await boards.write();
  // An index past the three slots, or an empty slot, returns at once and releases the lock with
  // it.
  if (board >= slots->size() || !(*slots)[board]) {
    co_return;
  }
  BoardStats &stats = *(*slots)[board];
  const Instant now = common::Clock::now();
  stats.last_nonce = now;
  // A share older than SHARE_RETENTION leaves the list here, when the board's next share arrives.
  stats.share_times.pop_front(expired_prefix(stats.share_times, SHARE_RETENTION, instant_of));
  stats.share_times.push_back(now);
}

boost::asio::awaitable<void> MinerData::push_chip_nonce_time(std::uint32_t board, std::uint32_t chip) {
  auto slots = co_await boards.write();
  if (board >= slots->size() || !(*slots)[board]) {
    co_return;
  }
  BoardStats &stats = *(*slots)[board];
  const Instant now = common::Clock::now();
  stats.last_nonce = now;
  if (chip >= stats.chip_nonce_times.size()) {
    co_return;
  }
  InstantRing &times = stats.chip_nonce_times[chip];
  // A full list of 1000 drops one entry and then appends, staying at 1000; a longer list is cut
  // back to 999 first.
  if (times.size() >= CHIP_NONCE_KEEP) {
    times.pop_front(times.size() - CHIP_NONCE_KEEP + 1);
  }
  times.push_back(now);
}

boost::asio::awaitable<void> MinerData::record_difficulty(float difficulty) {
  auto samples = co_await difficulties.write();
  // Samples past the retention are dropped when the next sample comes.
  trim_samples(*samples, SHARE_RETENTION);
  samples->push_back({common::Clock::now(), difficulty});
}

boost::asio::awaitable<void> MinerData::record_pool_latency(std::uint64_t window_s, float latency) {
  const auto window = window_of(window_s);
  {
    auto samples = co_await latencies.write();
    trim_samples(*samples, window);
  }
  auto samples = co_await latencies.write();
  samples->push_back({common::Clock::now(), latency});
}

boost::asio::awaitable<void> MinerData::clear_chip_stats() {
  auto slots = co_await boards.write();
  for (auto &slot : *slots) {
    if (slot) {
      for (auto &times : slot->chip_nonce_times) {
        times.clear();
      }
    }
  }
}

BoardStats MinerData::init_board_stats(std::uint32_t index, std::uint32_t chips, std::uint32_t sensors,
                                       float hash_factor) const {
  // The creation time comes from the monotonic clock, and temps_stale falls back to it for a board
  // that was never read.
  return data::init_board_stats(common::Clock::now(), index, chips, sensors, hash_factor);
}

// Each field is locked and released on its own, so a reader running meanwhile may see some fields
// reset and others not yet.
boost::asio::awaitable<void> MinerData::refresh_miner_data(std::optional<config::GlobalConfig> global,
                                                           std::optional<config::HwConfig> hw) {
  *co_await start_time.write() = common::Clock::utc_now();
  if (global) {
    *co_await global_config.write() = std::move(*global);
  }
  std::uint32_t fans_speed = 0;
  {
    // The fan speed is read under the same write lock, so it belongs to the configuration just
    // kept or stored.
    auto held = co_await hw_config.write();
    if (hw) {
      *held = std::move(*hw);
    }
    fans_speed = held->fans_speed;
  }
  *co_await accepted.write() = 0;
  *co_await rejected.write() = 0;
  *co_await last_accepted_share.write() = std::nullopt;
  *co_await last_work.write() = std::nullopt;
  *co_await work_received.write() = 0;
  *co_await pool_difficulty.write() = 0.0F;
  *co_await boards.write() = BoardSlots{};
  // Fresh lists, so that their storage is released too.
  *co_await difficulties.write() = std::deque<DifficultySample>{};
  *co_await latencies.write() = std::deque<LatencySample>{};
  // The new controller is made before the lock is taken, so the service runs without holding it.
  auto new_leds = services_.new_leds();
  *co_await leds.write() = std::move(new_leds);
  {
    // The write lock stays held through set_fans, which expects the fan record to be locked for
    // writing.
    auto fan_record = co_await fans.write();
    co_await services_.set_fans(*fan_record, fans_speed);
  }
  *co_await pool_status.write() = 0;
  *co_await temp_sensor_info.write() = TempSensorInfo{};
  *co_await psu_info.write() = std::nullopt;
  *co_await psu_stats.write() = initial_psu_stats();
  // The settings are read without holding the network lock; when nothing can be read, the stored
  // settings stay.
  auto settings = co_await services_.read_network_config();
  if (settings) {
    *co_await network.write() = std::move(*settings);
  }
}

} // namespace miner_utils::data
