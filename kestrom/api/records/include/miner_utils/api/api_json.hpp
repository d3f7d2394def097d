#pragma once
// The JSON texts the API writes, compact, with fixed keys in a fixed order (floats and strings
// as json_write.hpp writes them):
//
//   json_response(true, {})                   {"result":true,"error":null}
//   json_response(false, "PUT")               {"result":false,"error":"PUT"}
//   write_error_object(MinerError Bad Solution)  {"UnknownError":"Bad Solution"}
//   hb_data_f32_list_pretty({})               []
//
// The error-object rule: one member named by the variant for a variant with a payload, by the
// enum's fallback key ("ApiError", "UnknownError") otherwise, holding the display text.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/records.hpp"
#include "miner_utils/api/summary.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/data/network_info.hpp"

namespace miner_utils::api {

// The reply envelope; `error` absent writes null.
[[nodiscard]] std::string json_response(bool result, std::optional<std::string_view> error);

void write_error_object(std::string &out, const ApiError &e);
void write_error_object(std::string &out, const MinerError &e);

[[nodiscard]] std::string serialize_summary_response(const SummaryResponse &summary);

// GET /temps and /voltages (compact) and /clocks (pretty: two spaces per level, ": ").
[[nodiscard]] std::string hb_data_f32_list(std::span<const HbDataF32> boards);
[[nodiscard]] std::string hb_data_f32_list_pretty(std::span<const HbDataF32> boards);
// GET /hashrate.
[[nodiscard]] std::string hb_data_tuple_list(std::span<const HbDataTupleF32> boards);
// GET /history: {"History":[{"Hashrate":..,"Timestamp":..},...]}
[[nodiscard]] std::string history_response(std::span<const HashrateHisData> points);
// GET /hashrate/history: [{"hashrate":..,"timestamp":..},...]
[[nodiscard]] std::string total_hashrate_list(std::span<const data::HashrateSample> samples);
[[nodiscard]] std::string capabilities_response(const CapabilitiesResponse &caps);
// GET /teststatus of a finished test: {"Ok":[...]}.
[[nodiscard]] std::string test_results_ok(std::span<const TestResultData> results);
// "dhcp" or {"static":{"address":"a.b.c.d",...,"dns2":null}}
[[nodiscard]] std::string network_info_json(const data::NetworkInfo &network);

// A JSON string value for the API document: "dhcp", or the static settings as a pretty object
// ("{\n  \"address\": \"192.168.1.2\",\n ...\n}"), without a final line feed.
[[nodiscard]] nlohmann::json network_info_text(const data::NetworkInfo &network);

} // namespace miner_utils::api
