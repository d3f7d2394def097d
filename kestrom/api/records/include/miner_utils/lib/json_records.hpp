#pragma once
// Readers of the records that the API receives and that the daemon reads back from its own
// API, with the common reading rules of json_record.hpp, and the written form of
// HashrateHisData.
//
//   parse_json_request(R"({"param":1})")  ->  "missing field `password` at line 1 column 11"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/json_request.hpp"
#include "miner_utils/api/summary.hpp"
#include "miner_utils/lib/json_reader.hpp"

namespace miner_utils::lib {

// The body of an API POST request (object or [param, password]).
[[nodiscard]] std::expected<api::JsonRequest, JsonError> parse_json_request(std::string_view body);

// GET /summary, object form only. Members with unknown keys are accepted; "HBs" is read after
// the closing brace, so an error in it is placed there.
[[nodiscard]] std::expected<api::SummaryResponse, JsonError> read_summary_response(std::string_view text);

// GET /temps and /voltages: a list of {"Index", "Data": [f32...], "Total": f32}.
[[nodiscard]] std::expected<std::vector<api::HbDataF32>, JsonError> read_hb_data_f32_list(std::string_view text);

// GET /hashrate: a list of {"Index", "Data": [[f32, f32, f32]...], "Total": [f32, f32, f32]}.
[[nodiscard]] std::expected<std::vector<api::HbDataTupleF32>, JsonError> read_hb_data_tuple_list(std::string_view text);

// The reply of every POST.
[[nodiscard]] std::expected<api::JsonResponse, JsonError> read_json_response(std::string_view text);

// {"Hashrate":<shortest f32 or null>,"Timestamp":<i64>}
[[nodiscard]] std::string hashrate_his_data_json(const api::HashrateHisData &data);

// Runs every reader above over arbitrary bytes; for fuzzing.
void read_records_from_bytes(std::span<const std::uint8_t> bytes);

} // namespace miner_utils::lib
