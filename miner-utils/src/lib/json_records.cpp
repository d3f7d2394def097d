#include "miner_utils/lib/json_records.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib::json {

using namespace miner_utils::api;
using config::AutotuneAlgorithm;
using config::StratumConfig;

// Variant names of an error enum, in variant order, cut from the variants' debug texts.
class DebugNames {
public:
  template <typename E> explicit DebugNames(const std::vector<E> &variants) {
    for (const auto &e : variants) {
      const std::string text = debug(e);
      owned_.push_back(text.substr(0, text.find('(')));
    }
    views_.assign(owned_.begin(), owned_.end());
  }
  [[nodiscard]] std::span<const std::string_view> view() const { return views_; }

private:
  std::vector<std::string> owned_;
  std::vector<std::string_view> views_;
};

template <> struct EnumInfo<MinerState> {
  static std::span<const std::string_view> names() { return MINER_STATE_NAMES; }
  static bool has_data(std::size_t) { return false; }
  static MinerState make(std::size_t i) { return static_cast<MinerState>(i); }
  static bool read_data(JsonReader &, std::size_t, std::optional<MinerState> &) { return false; }
};

template <> struct EnumInfo<AutotuneAlgorithm> {
  static constexpr std::array ALL{AutotuneAlgorithm::AutoFan, AutotuneAlgorithm::Temp, AutotuneAlgorithm::Power,
                                  AutotuneAlgorithm::FindMinVoltage, AutotuneAlgorithm::ChipTune};
  static std::span<const std::string_view> names() {
    static const auto list = [] {
      std::array<std::string_view, ALL.size()> out{};
      for (std::size_t i = 0; i < ALL.size(); ++i) {
        out[i] = config::autotune_algorithm_name(ALL[i]);
      }
      return out;
    }();
    return list;
  }
  static bool has_data(std::size_t) { return false; }
  static AutotuneAlgorithm make(std::size_t i) { return ALL[i]; }
  static bool read_data(JsonReader &, std::size_t, std::optional<AutotuneAlgorithm> &) { return false; }
};

template <> struct EnumInfo<ApiError> {
  using K = ApiError::Kind;
  static constexpr std::size_t COUNT = std::to_underlying(K::UnknownError) + 1;
  static std::span<const std::string_view> names() {
    static const DebugNames list{[] {
      std::vector<ApiError> all;
      for (std::size_t i = 0; i < COUNT; ++i) {
        all.emplace_back(static_cast<K>(i));
      }
      return all;
    }()};
    return list.view();
  }
  static bool has_data(std::size_t i) {
    const auto kind = static_cast<K>(i);
    return kind == K::InvalidMethod || kind == K::InvalidUrl || kind == K::UnknownError;
  }
  static ApiError make(std::size_t i) { return ApiError{static_cast<K>(i)}; }
  static bool read_data(JsonReader &r, std::size_t i, std::optional<ApiError> &out) {
    std::string text;
    if (!r.read_text(text)) {
      return false;
    }
    out = ApiError{static_cast<K>(i), std::move(text)};
    return true;
  }
};

template <> struct EnumInfo<MinerError> {
  using K = MinerError::Kind;
  // Every variant, in variant order (number 15 belongs to none).
  static constexpr std::array KINDS{
      K::UserClkPktError,   K::RxMissing,        K::TxDiconnected,   K::NoHashboardsConnected,  K::UartReadError,
      K::ProjectParseError, K::ChipTypeParseError, K::TestParseError, K::CoinParseError,         K::NetworkInfoParseError,
      K::NoConfigFile,      K::SyncHbError,      K::NoNewWorkError,  K::ChipDetectError,        K::BoardTypeUndefined,
      K::BadSolutionError,  K::ShutdownTempReached, K::InitializationShutdown, K::LockPllFailed, K::MissingCliParam,
      K::ClkDivError,       K::UnknownError};
  static std::span<const std::string_view> names() {
    static const DebugNames list{std::vector<MinerError>(KINDS.begin(), KINDS.end())};
    return list.view();
  }
  static bool has_data(std::size_t i) {
    switch (KINDS[i]) {
    case K::UartReadError:
    case K::ShutdownTempReached:
    case K::LockPllFailed:
    case K::MissingCliParam:
    case K::ClkDivError:
    case K::UnknownError: return true;
    default: return false;
    }
  }
  static MinerError make(std::size_t i) { return MinerError{KINDS[i]}; }
  static bool read_data(JsonReader &r, std::size_t i, std::optional<MinerError> &out) {
    switch (KINDS[i]) {
    case K::UartReadError: {
      std::uint16_t chip = 0;
      if (!U16::read(r, chip)) {
        return false;
      }
      out = MinerError::uart_read_error(chip);
      return true;
    }
    case K::ShutdownTempReached:
    case K::LockPllFailed: {
      std::int32_t board = 0;
      if (!I32::read(r, board)) {
        return false;
      }
      out = KINDS[i] == K::LockPllFailed ? MinerError::lock_pll_failed(board) : MinerError::shutdown_temp_reached(board);
      return true;
    }
    default: {
      std::string text;
      if (!r.read_text(text)) {
        return false;
      }
      out = MinerError{KINDS[i], std::move(text)};
      return true;
    }
    }
  }
};

// "Last Command Result": {"Ok": null} or {"Err": ApiError}.
template <> struct EnumInfo<std::expected<void, ApiError>> {
  static std::span<const std::string_view> names() {
    static constexpr std::array<std::string_view, 2> list{"Ok", "Err"};
    return list;
  }
  static bool has_data(std::size_t) { return true; }
  static std::expected<void, ApiError> make(std::size_t) { return {}; }
  static bool read_data(JsonReader &r, std::size_t i, std::optional<std::expected<void, ApiError>> &out) {
    if (i == 0) {
      if (!Unit::read(r)) {
        return false;
      }
      out.emplace();
      return true;
    }
    std::optional<ApiError> error;
    if (!Enum<ApiError>::read(r, error)) {
      return false;
    }
    out = std::unexpected(std::move(*error));
    return true;
  }
};

template <> struct RecordInfo<JsonRequest> {
  static constexpr std::string_view name = "JsonRequest";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("param", &JsonRequest::param),
                                                 field("password", &JsonRequest::password));
};

template <> struct RecordInfo<JsonResponse> {
  static constexpr std::string_view name = "JsonResponse";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("result", &JsonResponse::result), field("error", &JsonResponse::error));
};

template <> struct RecordInfo<MinerStatus> {
  static constexpr std::string_view name = "MinerStatus";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Operating State", &MinerStatus::operating_state),
                                                 field("Last Command", &MinerStatus::last_command),
                                                 field("Last Command Result", &MinerStatus::last_command_result),
                                                 field("Last Error", &MinerStatus::last_error));
};

template <> struct RecordInfo<PresetParams> {
  static constexpr std::string_view name = "PresetParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Target Power", &PresetParams::target_power));
};

template <> struct RecordInfo<MiningParams> {
  static constexpr std::string_view name = "MiningParams";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("Coin", &MiningParams::coin), field("Algorithm", &MiningParams::algorithm));
};

template <> struct RecordInfo<StratumParams> {
  static constexpr std::string_view name = "StratumParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Config Id", &StratumParams::config_id),
                                                 field("Current Pool", &StratumParams::current_pool),
                                                 field("Current User", &StratumParams::current_user),
                                                 field("IsPoolConnected", &StratumParams::is_pool_connected),
                                                 field("Average Latency", &StratumParams::average_latency));
};

template <> struct RecordInfo<HashrateHisData> {
  static constexpr std::string_view name = "HashrateHisData";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("Hashrate", &HashrateHisData::hashrate), field("Timestamp", &HashrateHisData::timestamp));
};

template <> struct RecordInfo<SessionParams> {
  static constexpr std::string_view name = "SessionParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Startup Timestamp", &SessionParams::startup_timestamp),
      field("Startup String", &SessionParams::startup_string), field("Uptime", &SessionParams::uptime),
      field("Last Work Timestamp", &SessionParams::last_work_timestamp),
      field<Usize>("WorkReceived", &SessionParams::work_received),
      field<Usize>("Active HBs", &SessionParams::active_hbs), field("Average MHs", &SessionParams::average_mhs),
      field("LastAverageMHs", &SessionParams::last_average_mhs), field<Usize>("Accepted", &SessionParams::accepted),
      field<Usize>("Rejected", &SessionParams::rejected), field<Usize>("Submitted", &SessionParams::submitted),
      field("Last Accepted Share Timestamp", &SessionParams::last_accepted_share_timestamp),
      field("Difficulty", &SessionParams::difficulty));
};

template <> struct RecordInfo<HashboardInfo> {
  static constexpr std::string_view name = "HashboardInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<Usize>("Index", &HashboardInfo::index), field("Input Voltage", &HashboardInfo::input_voltage),
      field("Output Voltage", &HashboardInfo::output_voltage), field("Input Current", &HashboardInfo::input_current),
      field("Output Current", &HashboardInfo::output_current), field("Input Power", &HashboardInfo::input_power),
      field("Output Power", &HashboardInfo::output_power), field("Temperature", &HashboardInfo::temperature),
      field("Core Clock", &HashboardInfo::core_clock), field<ArrayF32x3>("Hashrate", &HashboardInfo::hashrate),
      field("Core Clock Avg", &HashboardInfo::core_clock_avg));
};

template <> struct RecordInfo<FansInfo> {
  static constexpr std::string_view name = "FansInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Fans Speed", &FansInfo::fans_speed));
};

template <> struct RecordInfo<FansRpmInfo> {
  static constexpr std::string_view name = "FansRpmInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Fans Speed 1", &FansRpmInfo::fans_speed_1), field("Fans Speed 2", &FansRpmInfo::fans_speed_2),
      field("Fans Speed 3", &FansRpmInfo::fans_speed_3), field("Fans Speed 4", &FansRpmInfo::fans_speed_4));
};

template <> struct RecordInfo<MiscInfo> {
  static constexpr std::string_view name = "MiscInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("Locate Miner State", &MiscInfo::locate_miner_state),
                      field("Append Unique Id To Worker", &MiscInfo::append_unique_id_to_worker),
                      field("Shutdown Temp", &MiscInfo::shutdown_temp));
};

template <> struct RecordInfo<AutotuneInfo> {
  static constexpr std::string_view name = "AutotuneInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Autotune Enable", &AutotuneInfo::autotune_enable),
                                                 field("Autotune Algorithm", &AutotuneInfo::autotune_algorithm),
                                                 field("Operating Temp", &AutotuneInfo::operating_temp));
};

template <> struct RecordInfo<PsuStats> {
  static constexpr std::string_view name = "PsuStats";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Input Voltage", &PsuStats::input_voltage), field("Output Voltage", &PsuStats::output_voltage),
      field("Input Current", &PsuStats::input_current), field("Output Current", &PsuStats::output_current),
      field("Input Power", &PsuStats::input_power), field("Output Power", &PsuStats::output_power),
      field<Usize>("Target Voltage", &PsuStats::target_voltage));
};

template <> struct RecordInfo<StratumConfig> {
  static constexpr std::string_view name = "StratumConfig";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("pool", &StratumConfig::pool),
                                                 field("login", &StratumConfig::login),
                                                 field("password", &StratumConfig::password));
};

// The thirteen members read at once; "HBs" is read after the closing brace.
template <> struct RecordInfo<SummaryResponse> {
  static constexpr std::string_view name = "SummaryResponse";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      field("Status", &SummaryResponse::status), field("Hostname", &SummaryResponse::hostname),
      field("PresetInfo", &SummaryResponse::preset_info), field("Software", &SummaryResponse::software),
      field("Mining", &SummaryResponse::mining), field("Stratum", &SummaryResponse::stratum),
      field("Session", &SummaryResponse::session), field("Fans", &SummaryResponse::fans),
      field("Fans Rpm", &SummaryResponse::fans_rpm), field("Misc", &SummaryResponse::misc),
      field("StratumConfigs", &SummaryResponse::stratum_configs),
      field("Autotune Info", &SummaryResponse::autotune_info),
      field("Power Supply Stats", &SummaryResponse::power_supply_stats));
};

// Both forms of the per-board lists are "HbData" to the reader.
template <> struct RecordInfo<HbDataF32> {
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Index", &HbDataF32::index),
                                                 field("Data", &HbDataF32::data), field("Total", &HbDataF32::total));
};

template <> struct RecordInfo<HbDataTupleF32> {
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<Usize>("Index", &HbDataTupleF32::index),
                      field<List<TupleF32x3>>("Data", &HbDataTupleF32::data),
                      field<TupleF32x3>("Total", &HbDataTupleF32::total));
};

namespace {

constexpr std::string_view HBS = "HBs";

// The summary's members, then "HBs" from the members set aside: it must be there once, and
// its errors are placed after the closing brace.
bool read_summary(JsonReader &r, SummaryResponse &out) {
  if (r.open(record_expected<SummaryResponse>(), true, false) == JsonReader::Open::Failed) {
    return false;
  }
  detail::AsideMembers aside;
  bool ok = detail::read_members(r, out, &aside);
  bool found = false;
  for (const auto &[key, value] : aside) {
    if (!ok || key != HBS) {
      continue;
    }
    if (found) {
      ok = r.fail_data(duplicate_field(HBS));
      break;
    }
    found = true;
    JsonReader hbs(value, true);
    if (!List<Record<HashboardInfo>>::read(hbs, out.hbs)) {
      ok = r.fail_data(hbs.error().message);
    }
  }
  if (ok && !found) {
    ok = r.fail_data(missing_field(HBS));
  }
  return r.close_object(ok);
}

template <typename T> std::expected<T, JsonError> finish_read(JsonReader &r, T &value, bool ok) {
  if (ok && r.finish()) {
    return std::move(value);
  }
  return std::unexpected(r.error());
}

} // namespace
} // namespace miner_utils::lib::json

namespace miner_utils::lib {

std::expected<api::JsonRequest, JsonError> parse_json_request(std::string_view body) {
  return json::read_json<api::JsonRequest>(body);
}

std::expected<api::SummaryResponse, JsonError> read_summary_response(std::string_view text) {
  JsonReader r(text);
  api::SummaryResponse value;
  const bool ok = json::read_summary(r, value);
  return json::finish_read(r, value, ok);
}

std::expected<std::vector<api::HbDataF32>, JsonError> read_hb_data_f32_list(std::string_view text) {
  return json::read_json<std::vector<api::HbDataF32>>(text);
}

std::expected<std::vector<api::HbDataTupleF32>, JsonError> read_hb_data_tuple_list(std::string_view text) {
  return json::read_json<std::vector<api::HbDataTupleF32>>(text);
}

std::expected<api::JsonResponse, JsonError> read_json_response(std::string_view text) {
  return json::read_json<api::JsonResponse>(text);
}

std::string hashrate_his_data_json(const api::HashrateHisData &data) {
  std::string out = "{\"Hashrate\":";
  write_f32(out, data.hashrate);
  out += fmt::format(",\"Timestamp\":{}}}", data.timestamp);
  return out;
}

void read_records_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  (void)parse_json_request(text);
  (void)read_summary_response(text);
  (void)read_hb_data_f32_list(text);
  (void)read_hb_data_tuple_list(text);
  (void)read_json_response(text);
}

} // namespace miner_utils::lib
