#pragma once
// Readers of the parameter records of POST routes, from the request's "param" value:
//
//   CoinInfo     {"coin":"btc","stratum_configs":[{"pool":..,"login":..,"password":..}],"unique_id":true}
//   ClksAndVoltage  {"clks":"600","voltage":"13500"}
//   ChipTuneClks    {"v":[[[0,400],[1,450.5]],[]]}   (per board, pairs of chip index and MHz)
//   NetworkInfo  "dhcp" or {"static":{"address":"192.168.1.2","netmask":..,"gateway":..,"dns":..,"dns2":null}}
//
// "coin" is Btc in any letter case; another text fails with the display text of CoinParseError.

#include <expected>

#include <nlohmann/json.hpp>

#include "miner_utils/api/records.hpp"
#include "miner_utils/data/network_info.hpp"
#include "miner_utils/lib/json_reader.hpp"

namespace miner_utils::lib {

[[nodiscard]] std::expected<api::CoinInfo, JsonError> read_coin_info(const nlohmann::json &param);
[[nodiscard]] std::expected<data::NetworkInfo, JsonError> read_network_info(const nlohmann::json &param);
[[nodiscard]] std::expected<api::ClksAndVoltage, JsonError> read_clks_and_voltage(const nlohmann::json &param);
[[nodiscard]] std::expected<api::ChipTuneClks, JsonError> read_chip_tune_clks(const nlohmann::json &param);

} // namespace miner_utils::lib
