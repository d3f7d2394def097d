/*
 * Describes the JSON layout of each API record to the generic reader, then reads whole texts into
 * those records. Each RecordInfo specialisation gives a record's name, its array_form flag and a
 * tuple binding JSON keys to members in order. The summary is read by hand: read_members fills its
 * thirteen fields and sets the other members aside, and "HBs" is then parsed from its set-aside
 * text as a list of HashboardInfo records. The public readers each parse one whole text and return
 * the value or the reader's error, and read_records_from_bytes runs all five readers over the same
 * bytes.
 */
#include "miner_utils/lib/json_records.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_shared.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib::json {

using namespace miner_utils::api;

// The keys are spelled as the JSON text spells them, spaces and case included, and listed in the
// order the member pairs give.
template <> struct RecordInfo<JsonRequest> {
  static constexpr std::string_view name = "JsonRequest";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("param", &JsonRequest::param), field("password", &JsonRequest::password));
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
  static constexpr auto fields = std::make_tuple(
      field("Operating State", &MinerStatus::operating_state), field("Last Command", &MinerStatus::last_command),
      field("Last Command Result", &MinerStatus::last_command_result), field("Last Error", &MinerStatus::last_error));
};

template <> struct RecordInfo<PresetParams> {
  static constexpr std::string_view name = "PresetParams";
  static constexpr bool array_form = true;
  // field<Usize> names the Usize wrapper explicitly instead of leaving the encoding to the
  // member's own type; the other records below use the same form for their counters and indices.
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
  static constexpr auto fields = std::make_tuple(
      field<Usize>("Config Id", &StratumParams::config_id), field("Current Pool", &StratumParams::current_pool),
      field("Current User", &StratumParams::current_user), field("IsPoolConnected", &StratumParams::is_pool_connected),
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

// The thirteen members read at once; "HBs" is read after the closing brace.
template <> struct RecordInfo<SummaryResponse> {
  static constexpr std::string_view name = "SummaryResponse";
  // This is the only record here with array_form false. It is also never passed to read_json;
  // read_summary below drives it.
  static constexpr bool array_form = false;
  static constexpr auto fields =
      std::make_tuple(field("Status", &SummaryResponse::status), field("Hostname", &SummaryResponse::hostname),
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
  // Both specialisations give the same name, so errors from either list read the same to the user.
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Index", &HbDataF32::index),
                                                 field("Data", &HbDataF32::data), field("Total", &HbDataF32::total));
};

template <> struct RecordInfo<HbDataTupleF32> {
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  // The tuple form needs explicit List<TupleF32x3> and TupleF32x3 encodings for its data and
  // total, where HbDataF32 leaves them to the member types.
  static constexpr auto fields = std::make_tuple(field<Usize>("Index", &HbDataTupleF32::index),
                                                 field<List<TupleF32x3>>("Data", &HbDataTupleF32::data),
                                                 field<TupleF32x3>("Total", &HbDataTupleF32::total));
};

namespace {

// "HBs" is absent from the summary's field tuple, so read_members sets it aside with any other
// unknown key.
constexpr std::string_view HBS = "HBs";

// The summary's members, then "HBs" from the members set aside: it must be there once, and
// its errors are placed after the closing brace.
bool read_summary(JsonReader &r, SummaryResponse &out) {
  // Only a Failed open returns at once; every other Open result goes on to read the members.
  if (r.open(record_expected<SummaryResponse>(), true, false) == JsonReader::Open::Failed) {
    return false;
  }
  // Collects the members read_members does not bind to a field, as key and raw value text.
  detail::AsideMembers aside;
  // Passing &aside keeps unknown members from being treated as errors here; "HBs" must reach the
  // loop below.
  bool ok = detail::read_members(r, out, &aside);
  bool found = false;
  for (const auto &[key, value] : aside) {
    // After the first error the remaining entries are skipped, so only that first error reaches r.
    // Keys other than "HBs" are ignored in this loop.
    if (!ok || key != HBS) {
      continue;
    }
    // A second "HBs" fails as a duplicate and ends the loop; out.hbs keeps the list parsed from
    // the first.
    if (found) {
      ok = r.fail_data(duplicate_field(HBS));
      break;
    }
    found = true;
    // The value is parsed by a reader of its own. Its error message is copied into r, so the
    // caller sees a single error from the outer reader.
    JsonReader hbs(value, true);
    if (!List<Record<HashboardInfo>>::read(hbs, out.hbs)) {
      ok = r.fail_data(hbs.error().message);
    }
  }
  // Missing is reported only when nothing failed earlier, which keeps the first error as the one
  // returned.
  if (ok && !found) {
    ok = r.fail_data(missing_field(HBS));
  }
  // close_object receives the outcome, and its result becomes the final answer for the whole
  // object.
  return r.close_object(ok);
}

// The value is returned only when reading succeeded and finish() accepts the rest of the text.
// Because of short-circuiting, finish() is not called when ok is already false; either way the
// error comes from r.
template <typename T> std::expected<T, JsonError> finish_read(JsonReader &r, T &value, bool ok) {
  if (ok && r.finish()) {
    return std::move(value);
  }
  return std::unexpected(r.error());
}

} // namespace
} // namespace miner_utils::lib::json

namespace miner_utils::lib {

// The generic reader works from RecordInfo<JsonRequest>: "param" and "password".
std::expected<api::JsonRequest, JsonError> parse_json_request(std::string_view body) {
  return json::read_json<api::JsonRequest>(body);
}

// The summary cannot go through read_json because "HBs" needs the hand pass, but it ends through
// the same finish_read.
std::expected<api::SummaryResponse, JsonError> read_summary_response(std::string_view text) {
  JsonReader r(text);
  api::SummaryResponse value;
  const bool ok = json::read_summary(r, value);
  return json::finish_read(r, value, ok);
}

// A JSON list of HbData records in their float form; the tuple form is read next.
std::expected<std::vector<api::HbDataF32>, JsonError> read_hb_data_f32_list(std::string_view text) {
  return json::read_json<std::vector<api::HbDataF32>>(text);
}

std::expected<std::vector<api::HbDataTupleF32>, JsonError> read_hb_data_tuple_list(std::string_view text) {
  return json::read_json<std::vector<api::HbDataTupleF32>>(text);
}

std::expected<api::JsonResponse, JsonError> read_json_response(std::string_view text) {
  return json::read_json<api::JsonResponse>(text);
}

// Builds {"Hashrate":<f32>,"Timestamp":<timestamp>}. A non-finite hashrate is written as null by
// write_f32. In the format string, "{}" is the timestamp and the following "}}" is one literal
// closing brace.
std::string hashrate_his_data_json(const api::HashrateHisData &data) {
  std::string out = "{\"Hashrate\":";
  write_f32(out, data.hashrate);
  out += fmt::format(",\"Timestamp\":{}}}", data.timestamp);
  return out;
}

// The bytes are viewed as characters without copying and need no terminator, since the view
// carries the size. All five readers run on the same text, and their results and errors are
// discarded.
void read_records_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  (void)parse_json_request(text);
  (void)read_summary_response(text);
  (void)read_hb_data_f32_list(text);
  (void)read_hb_data_tuple_list(text);
  (void)read_json_response(text);
}

} // namespace miner_utils::lib
