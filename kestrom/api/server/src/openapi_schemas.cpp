// The component schemas of the API document: the request and reply records of the routes and
// the records inside them. The records the API writes are described from their fields (the
// description its writer and reader use), and the error and state enumerations from the
// daemon's own enums, so the document lists exactly what the API answers.

#include <string>
#include <vector>

#include "miner_utils/api/api_json.hpp"
#include "miner_utils/api/error_json.hpp"
#include "miner_utils/api/miner_state.hpp"
#include "miner_utils/api/record_fields.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "openapi_forms.hpp"

namespace miner_utils::api::openapi {
namespace {

namespace json = lib::json;

// The schema of one value kind: integers of the records' sizes and counts have no format.
template <typename K> struct KindSchema;
// Each specialization maps one lib::json value kind to its schema; the primary template is only
// declared, so a field of a kind without a specialization fails to compile in record_schema.
template <> struct KindSchema<json::Text> {
  static Json of() { return text(); }
};
template <> struct KindSchema<json::Bool> {
  static Json of() { return flag(); }
};
// Sizes and counts get a plain integer with no format.
template <> struct KindSchema<json::Usize> {
  static Json of() { return plain_integer(); }
};
// U16 and U32 fields are both written as int32.
template <> struct KindSchema<json::U16> {
  static Json of() { return int32(); }
};
template <> struct KindSchema<json::U32> {
  static Json of() { return int32(); }
};
template <> struct KindSchema<json::I64> {
  static Json of() { return int64(); }
};
template <> struct KindSchema<json::F32> {
  static Json of() { return float32(); }
};
// Any JSON value (a request's "param").
template <> struct KindSchema<json::Any> {
  static Json of() { return ref("Value"); }
};
// An optional field has the same schema as its inner kind; it differs only by being left out of
// "required".
template <typename K> struct KindSchema<json::Optional<K>> {
  static Json of() { return KindSchema<K>::of(); }
};
template <typename K> struct KindSchema<json::List<K>> {
  static Json of() { return list_of(KindSchema<K>::of()); }
};
// A fixed-size list is written as a plain array; N and E do not appear in the schema.
template <typename K, std::size_t N, typename E> struct KindSchema<json::Fixed<K, N, E>> {
  static Json of() { return list_of(KindSchema<K>::of()); }
};
// Nested records and enums become references by their registered name, so each one needs its own
// schema entry under exactly that name.
template <typename R> struct KindSchema<json::Record<R>> {
  static Json of() { return ref(json::RecordInfo<R>::name); }
};
template <typename E> struct KindSchema<json::Enum<E>> {
  static Json of() { return ref(json::EnumInfo<E>::name); }
};

// An object of the record's keys; the keys of non-optional fields are required.
template <typename R> Json record_schema() {
  // std::apply unpacks the fields tuple, and the fold visits fields in declaration order, so
  // "required" keeps field order while "properties" comes out sorted; for example, fields b
  // (required) then a (optional) give required ["b"] and properties {a, b}.
  std::vector<std::string_view> required;
  Properties properties;
  std::apply(
      [&](const auto &...f) {
        const auto add = [&](const auto &field) {
          using F = std::remove_cvref_t<decltype(field)>;
          if (F::required) {
            required.push_back(field.key);
          }
          // A repeated key replaces the earlier property, but its name would still be pushed to
          // "required" twice.
          properties[std::string(field.key)] = KindSchema<typename F::kind>::of();
        };
        (add(f), ...);
      },
      json::RecordInfo<R>::fields);
  return object(required, properties);
}

// Lists the JSON name of each given variant in the order given; duplicate names are kept.
template <typename Error> Json error_enum(const std::vector<Error> &variants) {
  std::vector<std::string> values;
  for (const auto &e : variants) {
    values.push_back(variant_name_json(e).template get<std::string>());
  }
  return string_enum(values);
}

// Copies MINER_STATE_NAMES into the enum in its own order.
Json miner_state_enum() { return string_enum({MINER_STATE_NAMES.begin(), MINER_STATE_NAMES.end()}); }

Json autotune_algorithm_enum() {
  using config::AutotuneAlgorithm;
  std::vector<std::string> names;
  // The five algorithms are listed here by hand in this order; an algorithm added to the enum
  // appears in the document only once it is added here too.
  for (const auto algo : {AutotuneAlgorithm::AutoFan, AutotuneAlgorithm::Temp, AutotuneAlgorithm::Power,
                          AutotuneAlgorithm::FindMinVoltage, AutotuneAlgorithm::ChipTune}) {
    names.emplace_back(config::autotune_algorithm_name(algo));
  }
  return string_enum(names);
}

// Two enum values: the text network_info_text writes for a DHCP setup, and the text it writes for
// one static example.
Json network_info_enum() {
  constexpr data::Ipv4Addr ANY{192, 168, 0, 0};
  const data::StaticNetworkInfo example{
      .address = ANY, .netmask = {255, 255, 255, 0}, .gateway = ANY, .dns = ANY, .dns2 = ANY};
  return string_enum(
      {network_info_text(data::DhcpNetworkInfo{}).get<std::string>(), network_info_text(example).get<std::string>()});
}

Json static_network_info() {
  const auto address = [] { return with_example(text(), "192.168.0.0"); };
  // dns2 is the one optional key; the other four are required.
  return object({"address", "netmask", "gateway", "dns"}, {
                                                              {"address", address()},
                                                              {"dns", address()},
                                                              {"dns2", address()},
                                                              {"gateway", address()},
                                                              {"netmask", with_example(text(), "255.255.255.0")},
                                                          });
}

// "required" lists Index, Data, Total in that order, while "properties" comes out sorted as Data,
// Index, Total.
Json hb_data(Json index, Json data, Json total) {
  return object({"Index", "Data", "Total"}, {{"Data", std::move(data)}, {"Index", std::move(index)}, {"Total", total}});
}

// "result" is required and "error" optional; the first form passes a text error, and
// build_component_schemas later swaps in the ApiError reference.
Json json_response(Json error) { return object({"result"}, {{"error", std::move(error)}, {"result", flag()}}); }

// "v": one list of (chip, clock) pairs per board.
Json chip_tune_clks(Json board) { return object({"v"}, {{"v", list_of(std::move(board))}}); }

// The records inside the status record of GET /summary.
void add_status_records(Properties &s) {
  // Created as an empty object and then given an "allOf" that merges the HbParams reference with
  // the record's own fields.
  s["SummaryResponse"] = Json::object();
  s["SummaryResponse"]["allOf"] = Json::array({ref("HbParams"), record_schema<SummaryResponse>()});
  s["HbParams"] = object({"HBs"}, {{"HBs", list_of(ref("HashboardInfo"))}});
  s["HashboardInfo"] = record_schema<HashboardInfo>();
  s["MinerStatus"] = object({"OperatingState"}, {
                                                    {"LastCmd", text()},
                                                    {"LastCmdResult", ref("ApiError")},
                                                    {"LastError", ref("MinerError")},
                                                    {"OperatingState", ref("MinerState")},
                                                });
  s["MinerState"] = miner_state_enum();
  s["MinerError"] = error_enum(every_variant_of_miner_error());
  s["ApiError"] = error_enum(every_variant_of_api_error());
  s["PresetParams"] = record_schema<PresetParams>();
  s["MiningParams"] = record_schema<MiningParams>();
  s["StratumParams"] = record_schema<StratumParams>();
  s["SessionParams"] = record_schema<SessionParams>();
  s["FansInfo"] = record_schema<FansInfo>();
  s["FansRpmInfo"] = record_schema<FansRpmInfo>();
  s["MiscInfo"] = record_schema<MiscInfo>();
  s["StratumConfig"] = record_schema<config::StratumConfig>();
  s["AutotuneInfo"] = record_schema<AutotuneInfo>();
  s["PsuStats"] = record_schema<PsuStats>();
  s["ClksAndVoltage"] = record_schema<ClksAndVoltage>();
}

// Request bodies, reply envelopes and the records of the read routes. "Value", "T" and
// "TempSensorType" name no entry; the references stay as API clients know them.
void add_route_records(Properties &s) {
  s["JsonRequest"] = record_schema<JsonRequest>();
  s["OpState"] = string_enum({"Stop", "Autostart"});
  s["CapabilitiesResponse"] = record_schema<CapabilitiesResponse>();
  s["HistoryResponse"] = object({"History"}, {{"History", list_of(ref("HashrateHisData"))}});
  s["TotalHashrate"] = record_schema<data::HashrateSample>();
  // Generic form over "T", which names no entry.
  s["HbData"] = hb_data(plain_integer(), list_of(ref("T")), ref("T"));
  s["HbDataF32"] = record_schema<HbDataF32>();
  // First form; build_component_schemas replaces it with float arrays and examples.
  s["HbDataTupleF32"] = hb_data(plain_integer(), list_of(ref("TupleF32")), ref("TupleF32"));
  s["NetworkInfo"] = network_info_enum();
  s["StaticNetworkInfo"] = static_network_info();
  s["AutotuneAlgorithm"] = autotune_algorithm_enum();
  s["ChipTuneClks"] = chip_tune_clks(list_of(ref("T")));
  // First form; build_component_schemas replaces it with nested float arrays and an example.
  s["ChipTuneClksUsizeF32"] = chip_tune_clks(list_of(ref("TupleUsizeF32")));
  s["HashrateHisData"] = record_schema<HashrateHisData>();
  s["PsuInfo"] = record_schema<PsuInfo>();
  s["TempSensorInfo"] = record_schema<data::TempSensorInfo>();
  s["TuneOption"] = record_schema<TuneOption>();
  s["TestResultData"] = record_schema<TestResultData>();
}

} // namespace

// schemas is a Properties map, so the entries come out sorted by name whatever order they are
// added in; a later assignment to the same name replaces the earlier one.
OpenApiComponents first_component_schemas() {
  OpenApiComponents components;
  components.schemas["JsonResponse"] = json_response(text());
  add_status_records(components.schemas);
  add_route_records(components.schemas);
  return components;
}

} // namespace miner_utils::api::openapi

namespace miner_utils::api {

// Replaces three entries with their final forms: JsonResponse's error becomes the ApiError
// reference, and ChipTuneClksUsizeF32 and HbDataTupleF32 become float arrays with examples.
void build_component_schemas(OpenApiDoc &doc) {
  using namespace openapi;
  // auto without & makes a copy; the edited copy is written back to doc.components at the end.
  auto components = doc.components.value();
  auto &s = components.schemas;
  s["JsonResponse"] = json_response(ref("ApiError"));
  // The example is stored as a plain string, not as JSON data.
  s["ChipTuneClksUsizeF32"] = chip_tune_clks(with_example(list_of(list_of(float32())), "[(0, 400), (1, 450)]"));
  s["HbDataTupleF32"] =
      hb_data(float32(), with_example(list_of(list_of(float32())), "[(5.6, 5.6, 5.6), (5.6, 5.6, 5.6)]"),
              with_example(list_of(float32()), "(5.6, 5.6, 5.6)"));
  doc.components = std::move(components);
}

} // namespace miner_utils::api
