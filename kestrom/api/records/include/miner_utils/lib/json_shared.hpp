#pragma once
// Readers and writers of the enums and records that several JSON records contain: the operating
// state and the autotune algorithm (by name), the API's and the run's errors (read by variant
// name, a variant with data as a one-member object; written as write_error_object writes them),
// a command's outcome ({"Ok": null} or {"Err": ApiError}) and a pool entry.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/lib/json_record.hpp"

namespace miner_utils::lib::json {

template <> struct EnumInfo<api::MinerState> {
  static constexpr std::string_view name = "MinerState";
  static std::span<const std::string_view> names();
  static bool has_data(std::size_t i);
  static api::MinerState make(std::size_t i);
  static bool read_data(JsonReader &r, std::size_t i, std::optional<api::MinerState> &out);
  static void write(std::string &out, const api::MinerState &value);
};

template <> struct EnumInfo<config::AutotuneAlgorithm> {
  static constexpr std::string_view name = "AutotuneAlgorithm";
  static std::span<const std::string_view> names();
  static bool has_data(std::size_t i);
  static config::AutotuneAlgorithm make(std::size_t i);
  static bool read_data(JsonReader &r, std::size_t i, std::optional<config::AutotuneAlgorithm> &out);
  static void write(std::string &out, const config::AutotuneAlgorithm &value);
};

template <> struct EnumInfo<api::ApiError> {
  static constexpr std::string_view name = "ApiError";
  static std::span<const std::string_view> names();
  static bool has_data(std::size_t i);
  static api::ApiError make(std::size_t i);
  static bool read_data(JsonReader &r, std::size_t i, std::optional<api::ApiError> &out);
  static void write(std::string &out, const api::ApiError &value);
};

template <> struct EnumInfo<api::MinerError> {
  static constexpr std::string_view name = "MinerError";
  static std::span<const std::string_view> names();
  static bool has_data(std::size_t i);
  static api::MinerError make(std::size_t i);
  static bool read_data(JsonReader &r, std::size_t i, std::optional<api::MinerError> &out);
  static void write(std::string &out, const api::MinerError &value);
};

template <> struct EnumInfo<std::expected<void, api::ApiError>> {
  static std::span<const std::string_view> names();
  static bool has_data(std::size_t i);
  static std::expected<void, api::ApiError> make(std::size_t i);
  static bool read_data(JsonReader &r, std::size_t i, std::optional<std::expected<void, api::ApiError>> &out);
  static void write(std::string &out, const std::expected<void, api::ApiError> &value);
};

template <> struct RecordInfo<config::StratumConfig> {
  static constexpr std::string_view name = "StratumConfig";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("pool", &config::StratumConfig::pool), field("login", &config::StratumConfig::login),
                      field("password", &config::StratumConfig::password));
};

} // namespace miner_utils::lib::json
