/*
 * Specializes the RecordInfo and EnumInfo templates of miner_utils::lib::json, one table per type,
 * so writing, reading and schema all follow the same table. Each RecordInfo gives a name, mostly
 * an array_form flag, and a fields tuple built with field(key, member pointer); a template
 * argument to field names the kind when the member's own type should not choose it. A kind that is
 * not a record, like Ipv4 below, is a struct with static read and write, and an EnumInfo gives an
 * enum its write. Because one key string serves every direction, renaming a key changes the
 * replies, the parsing and the document together.
 */
#pragma once
// The API records' fields, each record described once: its keys in key order, the member each
// key holds and the kind of its value. From these the API writes its replies (write_record),
// reads them back (read_json) and describes them in its document (record_schema).
//
// The kind sets the number's form in the document: a count or size is field<Usize> ("integer"),
// other integers take their width ("int32", "int64"). Records that are only written give no
// array_form.

#include <string>
#include <string_view>
#include <tuple>

#include "miner_utils/api/api_json.hpp"
#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/json_request.hpp"
#include "miner_utils/api/psu.hpp"
#include "miner_utils/api/records.hpp"
#include "miner_utils/api/summary.hpp"
#include "miner_utils/data/data_json.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/data/network_config.hpp"
#include "miner_utils/data/network_info.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_shared.hpp"

namespace miner_utils::lib::json {

// The tuple's order is the order the keys are written, so moving a field moves its key in every
// reply and in the document.
template <> struct RecordInfo<api::MinerStatus> {
  static constexpr std::string_view name = "MinerStatus";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Operating State", &api::MinerStatus::operating_state),
                                                 field("Last Command", &api::MinerStatus::last_command),
                                                 field("Last Command Result", &api::MinerStatus::last_command_result),
                                                 field("Last Error", &api::MinerStatus::last_error));
};

// A single field, but still a record: it is written as an object with the one key "Target Power",
// not as a bare number.
template <> struct RecordInfo<api::PresetParams> {
  static constexpr std::string_view name = "PresetParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Target Power", &api::PresetParams::target_power));
};

template <> struct RecordInfo<api::MiningParams> {
  static constexpr std::string_view name = "MiningParams";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("Coin", &api::MiningParams::coin), field("Algorithm", &api::MiningParams::algorithm));
};

// Config Id is a count-like integer, so it is marked Usize and the document calls it "integer";
// the other members keep the kinds their types give.
template <> struct RecordInfo<api::StratumParams> {
  static constexpr std::string_view name = "StratumParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field<Usize>("Config Id", &api::StratumParams::config_id),
                                                 field("Current Pool", &api::StratumParams::current_pool),
                                                 field("Current User", &api::StratumParams::current_user),
                                                 field("IsPoolConnected", &api::StratumParams::is_pool_connected),
                                                 field("Average Latency", &api::StratumParams::average_latency));
};

// These capitalized keys are the ones history_response writes inside {"History":[...]}, while
// data::HashrateSample below uses lowercase ones.
template <> struct RecordInfo<api::HashrateHisData> {
  static constexpr std::string_view name = "HashrateHisData";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Hashrate", &api::HashrateHisData::hashrate),
                                                 field("Timestamp", &api::HashrateHisData::timestamp));
};

// Thirteen fields; only the counters (WorkReceived, Active HBs, Accepted, Rejected, Submitted) are
// marked Usize, so timestamps, uptime and rates keep their own width in the document.
template <> struct RecordInfo<api::SessionParams> {
  static constexpr std::string_view name = "SessionParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Startup Timestamp", &api::SessionParams::startup_timestamp),
      field("Startup String", &api::SessionParams::startup_string), field("Uptime", &api::SessionParams::uptime),
      field("Last Work Timestamp", &api::SessionParams::last_work_timestamp),
      field<Usize>("WorkReceived", &api::SessionParams::work_received),
      field<Usize>("Active HBs", &api::SessionParams::active_hbs),
      field("Average MHs", &api::SessionParams::average_mhs),
      field("LastAverageMHs", &api::SessionParams::last_average_mhs),
      field<Usize>("Accepted", &api::SessionParams::accepted), field<Usize>("Rejected", &api::SessionParams::rejected),
      field<Usize>("Submitted", &api::SessionParams::submitted),
      field("Last Accepted Share Timestamp", &api::SessionParams::last_accepted_share_timestamp),
      field("Difficulty", &api::SessionParams::difficulty));
};

// Hashrate is the one field here with an explicit array kind, ArrayF32x3; leaving it out would let
// the member's type choose the form.
template <> struct RecordInfo<api::HashboardInfo> {
  static constexpr std::string_view name = "HashboardInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field<Usize>("Index", &api::HashboardInfo::index), field("Input Voltage", &api::HashboardInfo::input_voltage),
      field("Output Voltage", &api::HashboardInfo::output_voltage),
      field("Input Current", &api::HashboardInfo::input_current),
      field("Output Current", &api::HashboardInfo::output_current),
      field("Input Power", &api::HashboardInfo::input_power), field("Output Power", &api::HashboardInfo::output_power),
      field("Temperature", &api::HashboardInfo::temperature), field("Core Clock", &api::HashboardInfo::core_clock),
      field<ArrayF32x3>("Hashrate", &api::HashboardInfo::hashrate),
      field("Core Clock Avg", &api::HashboardInfo::core_clock_avg));
};

template <> struct RecordInfo<api::FansInfo> {
  static constexpr std::string_view name = "FansInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Fans Speed", &api::FansInfo::fans_speed));
};

// Four separate keys, one per fan, rather than a list; a fifth fan would need a fifth field here.
template <> struct RecordInfo<api::FansRpmInfo> {
  static constexpr std::string_view name = "FansRpmInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Fans Speed 1", &api::FansRpmInfo::fans_speed_1), field("Fans Speed 2", &api::FansRpmInfo::fans_speed_2),
      field("Fans Speed 3", &api::FansRpmInfo::fans_speed_3), field("Fans Speed 4", &api::FansRpmInfo::fans_speed_4));
};

template <> struct RecordInfo<api::MiscInfo> {
  static constexpr std::string_view name = "MiscInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("Locate Miner State", &api::MiscInfo::locate_miner_state),
                      field("Append Unique Id To Worker", &api::MiscInfo::append_unique_id_to_worker),
                      field("Shutdown Temp", &api::MiscInfo::shutdown_temp));
};

template <> struct RecordInfo<api::AutotuneInfo> {
  static constexpr std::string_view name = "AutotuneInfo";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("Autotune Enable", &api::AutotuneInfo::autotune_enable),
                                                 field("Autotune Algorithm", &api::AutotuneInfo::autotune_algorithm),
                                                 field("Operating Temp", &api::AutotuneInfo::operating_temp));
};

// Only Target Voltage is marked Usize; the six measured values keep their own kind.
template <> struct RecordInfo<api::PsuStats> {
  static constexpr std::string_view name = "PsuStats";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      field("Input Voltage", &api::PsuStats::input_voltage), field("Output Voltage", &api::PsuStats::output_voltage),
      field("Input Current", &api::PsuStats::input_current), field("Output Current", &api::PsuStats::output_current),
      field("Input Power", &api::PsuStats::input_power), field("Output Power", &api::PsuStats::output_power),
      field<Usize>("Target Voltage", &api::PsuStats::target_voltage));
};

// The thirteen members read at once; "HBs" is read after the closing brace and written after
// "Session".
template <> struct RecordInfo<api::SummaryResponse> {
  static constexpr std::string_view name = "SummaryResponse";
  // array_form is false here, set explicitly, unlike the records further down that leave it out.
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(
      field("Status", &api::SummaryResponse::status), field("Hostname", &api::SummaryResponse::hostname),
      field("PresetInfo", &api::SummaryResponse::preset_info), field("Software", &api::SummaryResponse::software),
      field("Mining", &api::SummaryResponse::mining), field("Stratum", &api::SummaryResponse::stratum),
      field("Session", &api::SummaryResponse::session), field("Fans", &api::SummaryResponse::fans),
      field("Fans Rpm", &api::SummaryResponse::fans_rpm), field("Misc", &api::SummaryResponse::misc),
      field("StratumConfigs", &api::SummaryResponse::stratum_configs),
      field("Autotune Info", &api::SummaryResponse::autotune_info),
      field("Power Supply Stats", &api::SummaryResponse::power_supply_stats));
};

// Both forms of the per-board lists are "HbData" to the reader.
template <> struct RecordInfo<api::HbDataF32> {
  // The same name as HbDataTupleF32 below; renaming one alone would give the two forms different
  // names.
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field<Usize>("Index", &api::HbDataF32::index), field("Data", &api::HbDataF32::data),
                      field("Total", &api::HbDataF32::total));
};

template <> struct RecordInfo<api::HbDataTupleF32> {
  static constexpr std::string_view name = "HbData";
  static constexpr bool array_form = true;
  // Data and Total name TupleF32x3 explicitly, with Data wrapped in List, so the per-chip triples
  // and the total take that kind rather than the default for std::array<float, 3>.
  static constexpr auto fields = std::make_tuple(field<Usize>("Index", &api::HbDataTupleF32::index),
                                                 field<List<TupleF32x3>>("Data", &api::HbDataTupleF32::data),
                                                 field<TupleF32x3>("Total", &api::HbDataTupleF32::total));
};

// No array_form is given here, nor for the records that follow it except JsonRequest,
// JsonResponse, ClksAndVoltage and StaticNetworkInfo.
template <> struct RecordInfo<api::PsuInfo> {
  static constexpr std::string_view name = "PsuInfo";
  static constexpr auto fields = std::make_tuple(
      field("PSU Type", &api::PsuInfo::psu_type), field("FW", &api::PsuInfo::fw),
      field<Usize>("Min Vout", &api::PsuInfo::min_vout), field<Usize>("Max Vout", &api::PsuInfo::max_vout));
};

// Gives the enum a write only: the value goes out as the JSON string from temp_sensor_type_name.
template <> struct EnumInfo<data::TempSensorType> {
  static constexpr std::string_view name = "TempSensorType";
  static void write(std::string &out, data::TempSensorType type) {
    write_string(out, data::temp_sensor_type_name(type));
  }
};

// Type uses the EnumInfo above, so it is written as a name, not a number; Count is a Usize.
template <> struct RecordInfo<data::TempSensorInfo> {
  static constexpr std::string_view name = "TempSensorInfo";
  static constexpr auto fields =
      std::make_tuple(field("Type", &data::TempSensorInfo::type), field<Usize>("Count", &data::TempSensorInfo::count));
};

// power is Optional<Usize>: a TuneOption may lack it, and when present it is typed like voltage
// and clk.
template <> struct RecordInfo<api::TuneOption> {
  static constexpr std::string_view name = "TuneOption";
  static constexpr auto fields = std::make_tuple(
      field<Usize>("voltage", &api::TuneOption::voltage), field<Usize>("clk", &api::TuneOption::clk),
      field("hashrate", &api::TuneOption::hashrate), field<Optional<Usize>>("power", &api::TuneOption::power));
};

// Nests other records: Tune Presets, Temp Sensor Info and Psu Info are written through their own
// tables above.
template <> struct RecordInfo<api::CapabilitiesResponse> {
  static constexpr std::string_view name = "CapabilitiesResponse";
  static constexpr auto fields = std::make_tuple(
      field("Model", &api::CapabilitiesResponse::model), field<Usize>("Max HBs", &api::CapabilitiesResponse::max_hbs),
      field("Coins", &api::CapabilitiesResponse::coins), field("Display", &api::CapabilitiesResponse::display),
      field("Tune Presets", &api::CapabilitiesResponse::tune_presets),
      field("Temp Sensor Info", &api::CapabilitiesResponse::temp_sensor_info),
      field("Psu Info", &api::CapabilitiesResponse::psu_info));
};

// ID and NumChips are optional counts, so a test result may lack either; the float lists and
// PllStatus take their members' kinds.
template <> struct RecordInfo<api::TestResultData> {
  static constexpr std::string_view name = "TestResultData";
  static constexpr auto fields = std::make_tuple(
      field<Optional<Usize>>("ID", &api::TestResultData::id),
      field<Optional<Usize>>("NumChips", &api::TestResultData::num_chips),
      field("PassRate", &api::TestResultData::pass_rate), field("Temps", &api::TestResultData::temps),
      field("Voltages", &api::TestResultData::voltages), field("PllStatus", &api::TestResultData::pll_status));
};

// A point of the total hashrate history.
template <> struct RecordInfo<data::HashrateSample> {
  // The record is named TotalHashrate, not after its C++ type, and its lowercase keys give
  // total_hashrate_list's form [{"hashrate":..,"timestamp":..}].
  static constexpr std::string_view name = "TotalHashrate";
  static constexpr auto fields = std::make_tuple(field("hashrate", &data::HashrateSample::hashrate),
                                                 field("timestamp", &data::HashrateSample::timestamp));
};

template <> struct RecordInfo<api::JsonRequest> {
  static constexpr std::string_view name = "JsonRequest";
  static constexpr bool array_form = true;
  // param is an optional JSON value; per JsonRequest, a missing or null "param" leaves it empty,
  // while password is a plain string.
  static constexpr auto fields =
      std::make_tuple(field("param", &api::JsonRequest::param), field("password", &api::JsonRequest::password));
};

template <> struct RecordInfo<api::JsonResponse> {
  static constexpr std::string_view name = "JsonResponse";
  static constexpr bool array_form = true;
  // error is optional, and json_response writes an absent error as null, giving
  // {"result":true,"error":null}.
  static constexpr auto fields =
      std::make_tuple(field("result", &api::JsonResponse::result), field("error", &api::JsonResponse::error));
};

template <> struct RecordInfo<api::ClksAndVoltage> {
  static constexpr std::string_view name = "ClksAndVoltage";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("clks", &api::ClksAndVoltage::clks), field("voltage", &api::ClksAndVoltage::voltage));
};

// A dotted-decimal text ("192.168.1.2").
struct Ipv4 {
  // Reads a dotted-decimal string into out and returns whether it could; write goes the other way,
  // through ipv4_text.
  static bool read(JsonReader &r, data::Ipv4Addr &out);
  static void write(std::string &out, const data::Ipv4Addr &addr) { write_string(out, data::ipv4_text(addr)); }
};

template <> struct RecordInfo<data::StaticNetworkInfo> {
  static constexpr std::string_view name = "StaticNetworkInfo";
  static constexpr bool array_form = true;
  // Every address goes through Ipv4 as a dotted-decimal string; dns2 alone is Optional, and
  // network_info_json writes it as null when absent.
  static constexpr auto fields = std::make_tuple(field<Ipv4>("address", &data::StaticNetworkInfo::address),
                                                 field<Ipv4>("netmask", &data::StaticNetworkInfo::netmask),
                                                 field<Ipv4>("gateway", &data::StaticNetworkInfo::gateway),
                                                 field<Ipv4>("dns", &data::StaticNetworkInfo::dns),
                                                 field<Optional<Ipv4>>("dns2", &data::StaticNetworkInfo::dns2));
};

} // namespace miner_utils::lib::json
