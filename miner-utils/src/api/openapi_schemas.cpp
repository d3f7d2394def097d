// The component schemas of the API document: the request and reply records of the routes and
// the records inside them. The error and state enumerations are generated from the daemon's own
// enums, so the document lists exactly what the API can answer.

#include <string>
#include <vector>

#include "miner_utils/api/api_json.hpp"
#include "miner_utils/api/error_json.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "openapi_forms.hpp"

namespace miner_utils::api::openapi {
namespace {

// Lists the enum values in the order of the given variants; each value is the compact JSON text of
// one variant, which variant_name_json always hands back as a JSON string, so get<std::string>
// cannot fail here.
template <typename Error> Json error_enum(const std::vector<Error> &variants) {
  std::vector<std::string> values;
  for (const auto &e : variants) {
    values.push_back(variant_name_json(e).template get<std::string>());
  }
  return string_enum(values);
}

// The miner states come straight from the names table, so a state added there shows up here with
// no change to this file.
Json miner_state_enum() { return string_enum({MINER_STATE_NAMES.begin(), MINER_STATE_NAMES.end()}); }

Json autotune_algorithm_enum() {
  using config::AutotuneAlgorithm;
  std::vector<std::string> names;
  // The algorithms are listed by hand: one missing from this list is left out of the schema even
  // when autotune_algorithm_name can name it.
  for (const auto algo : {AutotuneAlgorithm::AutoFan, AutotuneAlgorithm::Temp, AutotuneAlgorithm::Power,
                          AutotuneAlgorithm::FindMinVoltage, AutotuneAlgorithm::ChipTune}) {
    names.emplace_back(config::autotune_algorithm_name(algo));
  }
  return string_enum(names);
}

Json network_info_enum() {
  constexpr data::Ipv4Addr ANY{192, 168, 0, 0};
  const data::StaticNetworkInfo example{
      .address = ANY, .netmask = {255, 255, 255, 0}, .gateway = ANY, .dns = ANY, .dns2 = ANY};
  return string_enum(
      {network_info_text(data::DhcpNetworkInfo{}).get<std::string>(), network_info_text(example).get<std::string>()});
}

Json static_network_info() {
  // Builds a fresh schema per call, so each of the four address keys gets its own copy; netmask
  // takes its own example instead.
  const auto address = [] { return with_example(text(), "192.168.0.0"); };
  // dns2 gets a property but is missing from the name list that holds the other four keys.
  return object({"address", "netmask", "gateway", "dns"}, {
                                                              {"address", address()},
                                                              {"dns", address()},
                                                              {"dns2", address()},
                                                              {"gateway", address()},
                                                              {"netmask", with_example(text(), "255.255.255.0")},
                                                          });
}

// All three keys are listed; the Index, Data and Total schemas are chosen by the caller, as
// HbData, HbDataF32 and HbDataTupleF32 below show.
Json hb_data(Json index, Json data, Json total) {
  return object({"Index", "Data", "Total"}, {{"Data", std::move(data)}, {"Index", std::move(index)}, {"Total", total}});
}

// The error schema is a parameter so the same envelope can be built with a plain text error first
// and with a reference to ApiError later; only result is in the name list.
Json json_response(Json error) { return object({"result"}, {{"error", std::move(error)}, {"result", flag()}}); }

// "v": one list of (chip, clock) pairs per board.
Json chip_tune_clks(Json board) { return object({"v"}, {{"v", list_of(std::move(board))}}); }

// The records inside the status record of GET /summary.
void add_status_records(Properties &s) {
  s["SummaryResponse"] = Json::object();
  // allOf merges the HbParams record with this object, so a summary reply carries the HBs list
  // next to the keys named here; keys with spaces, such as Fans Rpm, are the literal JSON keys.
  s["SummaryResponse"]["allOf"] = Json::array(
      {ref("HbParams"), object({"Status", "Hostname", "PresetInfo", "Software", "Mining", "Stratum", "Session", "Fans",
                                "Fans Rpm", "Misc", "StratumConfigs", "Autotune Info", "Power Supply Stats"},
                               {
                                   {"Autotune Info", ref("AutotuneInfo")},
                                   {"Fans", ref("FansInfo")},
                                   {"Fans Rpm", ref("FansRpmInfo")},
                                   {"Hostname", text()},
                                   {"Mining", ref("MiningParams")},
                                   {"Misc", ref("MiscInfo")},
                                   {"Power Supply Stats", ref("PsuStats")},
                                   {"PresetInfo", ref("PresetParams")},
                                   {"Session", ref("SessionParams")},
                                   {"Software", text()},
                                   {"Status", ref("MinerStatus")},
                                   {"Stratum", ref("StratumParams")},
                                   {"StratumConfigs", list_of(ref("StratumConfig"))},
                               })});
  s["HbParams"] = object({"HBs"}, {{"HBs", list_of(ref("HashboardInfo"))}});
  // Core Clock and Hashrate are lists of floats, while Core Clock Avg is a single float.
  s["HashboardInfo"] =
      object({"Index", "Input Voltage", "Output Voltage", "Input Current", "Output Current", "Input Power",
              "Output Power", "Temperature", "Core Clock", "Hashrate", "Core Clock Avg"},
             {
                 {"Core Clock", list_of(float32())},
                 {"Core Clock Avg", float32()},
                 {"Hashrate", list_of(float32())},
                 {"Index", plain_integer()},
                 {"Input Current", float32()},
                 {"Input Power", float32()},
                 {"Input Voltage", float32()},
                 {"Output Current", float32()},
                 {"Output Power", float32()},
                 {"Output Voltage", float32()},
                 {"Temperature", float32()},
             });
  // Only OperatingState is in the name list; the last command, its result and the last error are
  // described as properties outside that list.
  s["MinerStatus"] = object({"OperatingState"}, {
                                                    {"LastCmd", text()},
                                                    {"LastCmdResult", ref("ApiError")},
                                                    {"LastError", ref("MinerError")},
                                                    {"OperatingState", ref("MinerState")},
                                                });
  s["MinerState"] = miner_state_enum();
  // MinerError and ApiError are filled from every variant of the daemon enums, and these are what
  // LastError and LastCmdResult above point to.
  s["MinerError"] = error_enum(every_variant_of_miner_error());
  s["ApiError"] = error_enum(every_variant_of_api_error());
  s["PresetParams"] = object({"Target Power"}, {{"Target Power", plain_integer()}});
  s["MiningParams"] = object({"Coin", "Algorithm"}, {{"Algorithm", text()}, {"Coin", text()}});
  s["StratumParams"] = object({"Config Id", "Current Pool", "Current User", "IsPoolConnected", "Average Latency"},
                              {
                                  {"Average Latency", float32()},
                                  {"Config Id", plain_integer()},
                                  {"Current Pool", text()},
                                  {"Current User", text()},
                                  {"IsPoolConnected", flag()},
                              });
  // Average MHs, LastAverageMHs and the two Last ... Timestamp keys have properties but stay out
  // of the name list; timestamps and uptime use int64 rather than the plain integer of the
  // counters.
  s["SessionParams"] = object({"Startup Timestamp", "Startup String", "Uptime", "WorkReceived", "Active HBs",
                               "Accepted", "Rejected", "Submitted", "Difficulty"},
                              {
                                  {"Accepted", plain_integer()},
                                  {"Active HBs", plain_integer()},
                                  {"Average MHs", float32()},
                                  {"Difficulty", float32()},
                                  {"Last Accepted Share Timestamp", int64()},
                                  {"Last Work Timestamp", int64()},
                                  {"LastAverageMHs", ref("HashrateHisData")},
                                  {"Rejected", plain_integer()},
                                  {"Startup String", text()},
                                  {"Startup Timestamp", int64()},
                                  {"Submitted", plain_integer()},
                                  {"Uptime", int64()},
                                  {"WorkReceived", plain_integer()},
                              });
  // Both fan records have an empty name list; FansRpmInfo describes four numbered fan speeds.
  s["FansInfo"] = object({}, {{"Fans Speed", int32()}});
  s["FansRpmInfo"] = object(
      {}, {{"Fans Speed 1", int32()}, {"Fans Speed 2", int32()}, {"Fans Speed 3", int32()}, {"Fans Speed 4", int32()}});
  s["MiscInfo"] = object({"Locate Miner State", "Append Unique Id To Worker", "Shutdown Temp"},
                         {
                             {"Append Unique Id To Worker", flag()},
                             {"Locate Miner State", flag()},
                             {"Shutdown Temp", float32()},
                         });
  s["StratumConfig"] =
      object({"pool", "login", "password"}, {{"login", text()}, {"password", text()}, {"pool", text()}});
  s["AutotuneInfo"] = object({"Autotune Enable", "Autotune Algorithm", "Operating Temp"},
                             {
                                 {"Autotune Algorithm", ref("AutotuneAlgorithm")},
                                 {"Autotune Enable", flag()},
                                 {"Operating Temp", float32()},
                             });
  s["PsuStats"] = object({"Input Voltage", "Output Voltage", "Input Current", "Output Current", "Input Power",
                          "Output Power", "Target Voltage"},
                         {
                             {"Input Current", float32()},
                             {"Input Power", float32()},
                             {"Input Voltage", float32()},
                             {"Output Current", float32()},
                             {"Output Power", float32()},
                             {"Output Voltage", float32()},
                             {"Target Voltage", plain_integer()},
                         });
  // Clocks and voltage are both described as text, not numbers.
  s["ClksAndVoltage"] = object({"clks", "voltage"}, {{"clks", text()}, {"voltage", text()}});
}

// Request bodies, reply envelopes and the records of the read routes. "Value", "T" and
// "TempSensorType" name no entry; the references stay as API clients know them.
void add_route_records(Properties &s) {
  // Only password is in the name list; param is described through the Value reference.
  s["JsonRequest"] = object({"password"}, {{"param", ref("Value")}, {"password", text()}});
  // Written as two fixed strings, not generated from an enum like MinerState.
  s["OpState"] = string_enum({"Stop", "Autostart"});
  // Psu Info is described but not in the name list; the other six keys are.
  s["CapabilitiesResponse"] = object({"Model", "Max HBs", "Coins", "Display", "Tune Presets", "Temp Sensor Info"},
                                     {
                                         {"Coins", list_of(text())},
                                         {"Display", list_of(text())},
                                         {"Max HBs", plain_integer()},
                                         {"Model", text()},
                                         {"Psu Info", ref("PsuInfo")},
                                         {"Temp Sensor Info", ref("TempSensorInfo")},
                                         {"Tune Presets", list_of(ref("TuneOption"))},
                                     });
  s["HistoryResponse"] = object({"History"}, {{"History", list_of(ref("HashrateHisData"))}});
  s["TotalHashrate"] = object({"hashrate", "timestamp"}, {{"hashrate", float32()}, {"timestamp", int64()}});
  // The three HbData forms differ only in the item type: T, float32 and TupleF32; HbDataTupleF32
  // is replaced in build_component_schemas.
  s["HbData"] = hb_data(plain_integer(), list_of(ref("T")), ref("T"));
  s["HbDataF32"] = hb_data(plain_integer(), list_of(float32()), float32());
  s["HbDataTupleF32"] = hb_data(plain_integer(), list_of(ref("TupleF32")), ref("TupleF32"));
  s["NetworkInfo"] = network_info_enum();
  s["StaticNetworkInfo"] = static_network_info();
  s["AutotuneAlgorithm"] = autotune_algorithm_enum();
  // ChipTuneClksUsizeF32 is likewise replaced later, with a nested float list and an example.
  s["ChipTuneClks"] = chip_tune_clks(list_of(ref("T")));
  s["ChipTuneClksUsizeF32"] = chip_tune_clks(list_of(ref("TupleUsizeF32")));
  s["HashrateHisData"] = object({"Hashrate", "Timestamp"}, {{"Hashrate", float32()}, {"Timestamp", int64()}});
  s["PsuInfo"] = object({"PSU Type", "FW", "Min Vout", "Max Vout"}, {
                                                                        {"FW", int32()},
                                                                        {"Max Vout", plain_integer()},
                                                                        {"Min Vout", plain_integer()},
                                                                        {"PSU Type", int32()},
                                                                    });
  s["TempSensorInfo"] = object({"Type", "Count"}, {{"Count", plain_integer()}, {"Type", ref("TempSensorType")}});
  // power is described but not in the name list, unlike voltage, clk and hashrate.
  s["TuneOption"] = object({"voltage", "clk", "hashrate"}, {
                                                               {"clk", plain_integer()},
                                                               {"hashrate", float32()},
                                                               {"power", plain_integer()},
                                                               {"voltage", plain_integer()},
                                                           });
  // An empty name list, as with the fan records.
  s["TestResultData"] = object({}, {
                                       {"ID", plain_integer()},
                                       {"NumChips", plain_integer()},
                                       {"PassRate", float32()},
                                       {"PllStatus", list_of(flag())},
                                       {"Temps", list_of(float32())},
                                       {"Voltages", list_of(float32())},
                                   });
}

} // namespace

// Starts from an envelope whose error is plain text, then adds the status and route records; the
// two helpers write disjoint keys, so their order does not change the result, and each reference
// between them, such as AutotuneAlgorithm and HashrateHisData, resolves once both have run.
OpenApiComponents first_component_schemas() {
  OpenApiComponents components;
  components.schemas["JsonResponse"] = json_response(text());
  add_status_records(components.schemas);
  add_route_records(components.schemas);
  return components;
}

} // namespace miner_utils::api::openapi

namespace miner_utils::api {

// value() throws std::bad_optional_access when doc.components is empty, so the components must be
// set first, for example from first_component_schemas; they are copied, three entries are
// overwritten, and the copy is moved back.
void build_component_schemas(OpenApiDoc &doc) {
  using namespace openapi;
  auto components = doc.components.value();
  auto &s = components.schemas;
  // The envelope's error now points to ApiError instead of plain text.
  s["JsonResponse"] = json_response(ref("ApiError"));
  // chip_tune_clks wraps the board in one more list, so v becomes a list of lists of float lists;
  // the example shows one board with chip 0 at 400 and chip 1 at 450.
  s["ChipTuneClksUsizeF32"] = chip_tune_clks(with_example(list_of(list_of(float32())), "[(0, 400), (1, 450)]"));
  // Replaces the earlier form: Index becomes a float, Data a list of float lists and Total one
  // float list, each triple shown as 5.6 three times.
  s["HbDataTupleF32"] =
      hb_data(float32(), with_example(list_of(list_of(float32())), "[(5.6, 5.6, 5.6), (5.6, 5.6, 5.6)]"),
              with_example(list_of(float32()), "(5.6, 5.6, 5.6)"));
  // Without this move the changes would stay in the local copy.
  doc.components = std::move(components);
}

} // namespace miner_utils::api
