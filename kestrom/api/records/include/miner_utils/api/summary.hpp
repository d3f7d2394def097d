/*
 * Plain value records that together make one GET /summary reply: SummaryResponse nests a status,
 * preset, mining, pool, session, per-board, fan, misc, pool list, autotune and PSU part. Every
 * record compares member by member through a defaulted operator==. Defaults give an Idling state,
 * the AutoFan algorithm, zero numbers, empty texts and lists, and absent optionals.
 * serialize_summary_response in api_json.cpp writes these members, and read_summary_response in
 * json_records.cpp reads them back, with "HBs" handled by a step of its own on both sides.
 */
#pragma once
// The status record of GET /summary and its parts, as the API writes it and the daemon's own
// API client reads it back. Field order is key order; the keys are in record_fields.hpp.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/api/psu.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/global_config.hpp"

namespace miner_utils::api {

// The run's state together with the outcome of the latest command; last_command stays absent until
// a command has been given.
struct MinerStatus {
  MinerState operating_state = MinerState::Idling;
  std::optional<std::string> last_command;
  // Absent before the first command has ended.
  std::optional<std::expected<void, ApiError>> last_command_result;
  // Absent when no run error is recorded; written and read by variant name through
  // EnumInfo<MinerError>.
  std::optional<MinerError> last_error;
  friend bool operator==(const MinerStatus &, const MinerStatus &) = default;
};

struct PresetParams {
  std::uint32_t target_power = 0;
  friend bool operator==(const PresetParams &, const PresetParams &) = default;
};

struct MiningParams {
  std::string coin;
  std::string algorithm;
  friend bool operator==(const MiningParams &, const MiningParams &) = default;
};

struct StratumParams {
  std::uint32_t config_id = 0;
  std::string current_pool;
  std::string current_user;
  bool is_pool_connected = false;
  float average_latency = 0.0F; // s
  friend bool operator==(const StratumParams &, const StratumParams &) = default;
};

// One point of the pool hashrate history.
struct HashrateHisData {
  float hashrate = 0.0F;      // MH/s
  std::int64_t timestamp = 0; // Unix seconds
  friend bool operator==(const HashrateHisData &, const HashrateHisData &) = default;
};

// Timestamps are whole seconds of type int64, and the optionals stay absent until the matching
// event has happened.
struct SessionParams {
  std::int64_t startup_timestamp = 0;
  std::string startup_string;
  std::int64_t uptime = 0;
  std::optional<std::int64_t> last_work_timestamp;
  std::uint32_t work_received = 0;
  std::uint32_t active_hbs = 0;
  std::optional<float> average_mhs;
  std::optional<HashrateHisData> last_average_mhs;
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
  std::uint32_t submitted = 0;
  std::optional<std::int64_t> last_accepted_share_timestamp;
  float difficulty = 0.0F;
  friend bool operator==(const SessionParams &, const SessionParams &) = default;
};

// One entry per hash board; read from and written to "HBs" as a list of these records.
struct HashboardInfo {
  std::uint32_t index = 0;
  float input_voltage = 0.0F;
  float output_voltage = 0.0F;
  float input_current = 0.0F;
  float output_current = 0.0F;
  float input_power = 0.0F;
  float output_power = 0.0F;
  float temperature = 0.0F;
  std::vector<float> core_clock;
  TupleF32 hashrate{};
  float core_clock_avg = 0.0F;
  friend bool operator==(const HashboardInfo &, const HashboardInfo &) = default;
};

struct FansInfo {
  std::optional<std::uint32_t> fans_speed;
  friend bool operator==(const FansInfo &, const FansInfo &) = default;
};

struct FansRpmInfo {
  std::optional<std::uint32_t> fans_speed_1;
  std::optional<std::uint32_t> fans_speed_2;
  std::optional<std::uint32_t> fans_speed_3;
  std::optional<std::uint32_t> fans_speed_4;
  friend bool operator==(const FansRpmInfo &, const FansRpmInfo &) = default;
};

struct MiscInfo {
  bool locate_miner_state = false;
  bool append_unique_id_to_worker = false;
  float shutdown_temp = 0.0F;
  friend bool operator==(const MiscInfo &, const MiscInfo &) = default;
};

struct AutotuneInfo {
  bool autotune_enable = false;
  config::AutotuneAlgorithm autotune_algorithm = config::AutotuneAlgorithm::AutoFan;
  float operating_temp = 0.0F;
  friend bool operator==(const AutotuneInfo &, const AutotuneInfo &) = default;
};

// Field order is key order, so moving any of the first seven fields, status through session,
// changes the output and also breaks members_before_hbs in serialize_summary_response, which
// counts them.
struct SummaryResponse {
  MinerStatus status;
  std::string hostname;
  PresetParams preset_info;
  std::string software;
  MiningParams mining;
  StratumParams stratum;
  SessionParams session;
  // Not written by the generic member walk: serialize_summary_response puts "HBs" after the first
  // seven members, and read_summary takes it from the set-aside members, failing when it is
  // missing or appears twice.
  std::vector<HashboardInfo> hbs;
  FansInfo fans;
  FansRpmInfo fans_rpm;
  MiscInfo misc;
  // Each entry is read as a StratumConfig record, which is declared in json_shared.hpp with the
  // keys pool, login and password.
  std::vector<config::StratumConfig> stratum_configs;
  AutotuneInfo autotune_info;
  PsuStats power_supply_stats;
  friend bool operator==(const SummaryResponse &, const SummaryResponse &) = default;
};

} // namespace miner_utils::api
