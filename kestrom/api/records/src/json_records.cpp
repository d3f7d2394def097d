/*
 * Implements the readers of json_records.hpp. Most of them are the generic read_json over a record
 * description, while the summary has a step of its own for "HBs". read_summary reads the described
 * members and sets the others aside by key. It then parses the set-aside "HBs" text with a
 * separate reader and copies any error of that reader onto the outer one. Each public reader
 * returns a value only when both the reading and the reader's finish step succeed.
 */
#include "miner_utils/lib/json_records.hpp"

#include <optional>
#include <string>
#include <utility>

#include "miner_utils/api/record_fields.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_shared.hpp"

namespace miner_utils::lib::json {

using namespace miner_utils::api;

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
  // Once an error is recorded, the rest of the set-aside members are skipped, so only the first
  // error is reported.
  for (const auto &[key, value] : aside) {
    if (!ok || key != HBS) {
      continue;
    }
    // A second "HBs" member counts as a duplicate field and stops the loop.
    if (found) {
      ok = r.fail_data(duplicate_field(HBS));
      break;
    }
    found = true;
    // The separate reader sees only this member's value, so its error message is copied onto the
    // outer reader, which places it there.
    JsonReader hbs(value, true);
    if (!List<Record<HashboardInfo>>::read(hbs, out.hbs)) {
      ok = r.fail_data(hbs.error().message);
    }
  }
  // A summary without "HBs" fails as a missing field even when every other member was read.
  if (ok && !found) {
    ok = r.fail_data(missing_field(HBS));
  }
  return r.close_object(ok);
}

// The value is moved out only when the read succeeded and the reader's finish step agrees;
// otherwise the reader's recorded error is returned.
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
  std::string out;
  json::write_record(out, data);
  return out;
}

// The bytes are taken as text just as they are, with no check of their encoding, and all five
// readers run over the same text; their results are discarded.
void read_records_from_bytes(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  (void)parse_json_request(text);
  (void)read_summary_response(text);
  (void)read_hb_data_f32_list(text);
  (void)read_hb_data_tuple_list(text);
  (void)read_json_response(text);
}

} // namespace miner_utils::lib
