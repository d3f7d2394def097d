#pragma once
// API records beside the summary: the capabilities reply, a chip test's result and the pool
// settings that POST /coin receives.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "miner_utils/api/psu.hpp"
#include "miner_utils/config/coin.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace miner_utils::api {

// One tuning preset of GET /capabilities.
struct TuneOption {
  std::uint32_t voltage = 0; // mV
  std::uint32_t clk = 0;     // MHz
  float hashrate = 0.0F;     // TH/s
  std::optional<std::uint32_t> power;
  friend bool operator==(const TuneOption &, const TuneOption &) = default;
};

struct CapabilitiesResponse {
  std::string model;
  std::uint32_t max_hbs = 0;
  std::vector<std::string> coins;
  std::vector<std::string> display;
  std::vector<TuneOption> tune_presets;
  data::TempSensorInfo temp_sensor_info;
  std::optional<PsuInfo> psu_info;
  friend bool operator==(const CapabilitiesResponse &, const CapabilitiesResponse &) = default;
};

// What a chip test found; every field may be absent.
struct TestResultData {
  std::optional<std::uint32_t> id;
  std::optional<std::uint32_t> num_chips;
  std::optional<float> pass_rate;
  std::optional<std::vector<float>> temps;
  std::optional<std::vector<float>> voltages;
  std::optional<std::vector<bool>> pll_status;
  friend bool operator==(const TestResultData &, const TestResultData &) = default;
};

// The parameter of POST /coin.
struct CoinInfo {
  config::Coin coin = config::Coin::Btc;
  std::vector<config::StratumConfig> stratum_configs;
  std::optional<bool> unique_id;
  friend bool operator==(const CoinInfo &, const CoinInfo &) = default;
};

// The parameter of POST /tune: both as decimal texts, the clock in MHz, the voltage in mV.
struct ClksAndVoltage {
  std::string clks;
  std::string voltage;
  friend bool operator==(const ClksAndVoltage &, const ClksAndVoltage &) = default;
};

// The parameter of POST /tune/clock/chip: per board, in board order, (chip index, clock in MHz).
struct ChipTuneClks {
  std::vector<std::vector<std::pair<std::uint32_t, float>>> v;
  friend bool operator==(const ChipTuneClks &, const ChipTuneClks &) = default;
};

// `TestResultData { id: None, num_chips: Some(3), pass_rate: Some(0.5), ... }`
[[nodiscard]] std::string debug(const TestResultData &result);
// `CoinInfo { coin: Btc, stratum_configs: [StratumConfig { .. }], unique_id: None }`
[[nodiscard]] std::string debug(const CoinInfo &info);

} // namespace miner_utils::api
