#pragma once
// MinerData, the one record of live state that the daemon's tasks share: configurations in
// force, pool counters, one statistics record per hash board, pool difficulty and latency
// samples, LED and fan handles, power-supply readings, network settings and the history of
// the total hashrate. Every field sits behind its own asynchronous read/write lock; other
// modules take a field's lock directly for one copy-out or one update. The operations below
// take one lock at a time (read_history_window excepted, see hashrate.hpp), and none fails.
// When several locks are held, they follow the order of docs/conventions.md ("Locks"); the
// constructor gives each field its rank from lock_ranks.hpp.
//
// Retention: board shares and difficulty samples are kept for 49 hours, latency samples for
// the caller's window, the newest 1000 nonce times per chip, the newest 720 history samples.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/rwlock.hpp"
#include "miner_utils/api/psu.hpp"
#include "miner_utils/config/file_turns.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/data/board_stats.hpp"
#include "miner_utils/data/network_info.hpp"
#include "miner_utils/data/time.hpp"

namespace fans {
class Fans;
}
namespace ledctl {
class LedCtl;
}

namespace miner_utils::data {

inline constexpr std::size_t BOARD_SLOTS = 3;
inline constexpr std::size_t HASHRATE_HISTORY_KEEP = 720;

using BoardSlots = std::array<std::optional<BoardStats>, BOARD_SLOTS>;

struct DifficultySample {
  Instant time;
  float difficulty = 0.0F;
  friend bool operator==(const DifficultySample &, const DifficultySample &) = default;
};

struct LatencySample {
  Instant time;
  float latency = 0.0F; // s
  friend bool operator==(const LatencySample &, const LatencySample &) = default;
};

// One sample of the total hashrate of all boards.
struct HashrateSample {
  std::int64_t timestamp = 0; // Unix seconds
  float hashrate = 0.0F;      // MH/s
  friend bool operator==(const HashrateSample &, const HashrateSample &) = default;
};

// Where the boards' temperatures are measured.
enum class TempSensorType : std::uint8_t { Board, Chip, NotDetected };

struct TempSensorInfo {
  TempSensorType type = TempSensorType::NotDetected;
  std::uint32_t count = 0; // sensors per board
  friend bool operator==(const TempSensorInfo &, const TempSensorInfo &) = default;
};

// What the reset of the store calls outside it; the daemon passes the peripherals' own
// operations, tests pass fakes.
struct StoreServices {
  // A new controller of the front LEDs; never fails.
  std::function<std::shared_ptr<ledctl::LedCtl>()> new_leds;
  // Sets every fan to `percent`, with the fan record locked for writing; failures are dropped.
  std::function<boost::asio::awaitable<void>(const std::shared_ptr<fans::Fans> &fans, std::uint32_t percent)> set_fans;
  // The network settings; none when they cannot be read now (the store keeps what it holds).
  std::function<boost::asio::awaitable<std::optional<NetworkInfo>>()> read_network_config;
};

class MinerData {
public:
  // The store as the API start creates it: an empty global configuration, a copy of the
  // loaded hardware configuration, the peripherals' handles and the network settings read.
  MinerData(StoreServices services, config::HwConfig hw, std::shared_ptr<ledctl::LedCtl> leds,
            std::shared_ptr<fans::Fans> fans, NetworkInfo network);

  // Time of the last reset: the start of the current run.
  common::AsyncRwLock<UtcTime> start_time;
  // Its sc_index selects the current pool entry.
  common::AsyncRwLock<config::GlobalConfig> global_config;
  common::AsyncRwLock<config::HwConfig> hw_config;
  // The turns at the two files (file_turns.hpp): a change of the value in force and its store,
  // or a run start's read of the file and its copy into the store.
  config::FileTurns global_config_file;
  config::FileTurns hw_config_file;
  common::AsyncRwLock<std::uint32_t> accepted;
  common::AsyncRwLock<std::uint32_t> rejected;
  common::AsyncRwLock<std::optional<UtcTime>> last_accepted_share;
  // Time of the last work notification.
  common::AsyncRwLock<std::optional<UtcTime>> last_work;
  common::AsyncRwLock<std::uint32_t> work_received;
  common::AsyncRwLock<float> pool_difficulty;
  // Slot k holds board k's record while its task runs.
  common::AsyncRwLock<BoardSlots> boards;
  // Oldest first.
  common::AsyncRwLock<std::deque<DifficultySample>> difficulties;
  common::AsyncRwLock<std::deque<LatencySample>> latencies;
  common::AsyncRwLock<std::shared_ptr<ledctl::LedCtl>> leds;
  common::AsyncRwLock<std::shared_ptr<fans::Fans>> fans;
  // 0 after the pool connection was reset, 1 after a work notification.
  common::AsyncRwLock<std::uint8_t> pool_status;
  common::AsyncRwLock<TempSensorInfo> temp_sensor_info;
  common::AsyncRwLock<std::optional<api::PsuInfo>> psu_info;
  common::AsyncRwLock<api::PsuStats> psu_stats;
  common::AsyncRwLock<NetworkInfo> network;
  // Oldest first, at most 720; never reset.
  common::AsyncRwLock<std::deque<HashrateSample>> hashrate_history;

  // Pool selection; texts of the current entry (empty when there is none) and of the primary one.
  [[nodiscard]] boost::asio::awaitable<std::string> get_current_pool_url();
  [[nodiscard]] boost::asio::awaitable<std::string> get_worker_name();
  [[nodiscard]] boost::asio::awaitable<std::string> get_current_password();
  [[nodiscard]] boost::asio::awaitable<std::string> get_first_pool_url();
  [[nodiscard]] boost::asio::awaitable<bool> is_primary_pool();
  // Mode 1: entry `value` modulo the entry count; any other mode: the next entry, wrapping.
  // Without entries nothing changes.
  [[nodiscard]] boost::asio::awaitable<void> set_stratum_config_index(std::uint32_t mode, std::size_t value);

  // A share of `board`: sets its last nonce time, trims its shares to 49 h and appends now.
  // An index without a present record does nothing.
  [[nodiscard]] boost::asio::awaitable<void> record_board_nonce(std::uint32_t board);
  // A nonce of difficulty 128 or more from `chip` of `board`: sets the last nonce time and
  // appends now to the chip's list, which keeps its newest 1000. A chip index outside the
  // board's lists only sets the time.
  [[nodiscard]] boost::asio::awaitable<void> push_chip_nonce_time(std::uint32_t board, std::uint32_t chip);
  // Trims the samples to 49 h, then appends {now, difficulty}.
  [[nodiscard]] boost::asio::awaitable<void> record_difficulty(float difficulty);
  // Trims the samples to `window_s` seconds, then (another writer may come in between)
  // appends {now, latency}.
  [[nodiscard]] boost::asio::awaitable<void> record_pool_latency(std::uint64_t window_s, float latency);
  // Empties every chip's nonce-time list of every present record; their room stays.
  [[nodiscard]] boost::asio::awaitable<void> clear_chip_stats();

  // A fresh record for board `index`, created now; takes no lock.
  [[nodiscard]] BoardStats init_board_stats(std::uint32_t index, std::uint32_t chips, std::uint32_t sensors,
                                            float hash_factor) const;

  // Resets the store for a new run, one field at a time in field order: start time now, the
  // given configurations (an absent one keeps the store's, so that nothing the API stored since
  // the caller read it is reverted), counters and samples cleared, three empty board slots, new
  // LEDs, the fans set to the hardware configuration's speed, power-supply values back to their
  // start values, the network settings read again. The hashrate history stays.
  [[nodiscard]] boost::asio::awaitable<void> refresh_miner_data(std::optional<config::GlobalConfig> global,
                                                                std::optional<config::HwConfig> hw);

private:
  StoreServices services_;
};

// The start values of the power-supply readings: all 0.0, target 12000 mV.
[[nodiscard]] api::PsuStats initial_psu_stats();

} // namespace miner_utils::data
