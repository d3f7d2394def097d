/*
 * Builds the API's JSON replies as strings. Most of them go through the record descriptions of
 * record_fields.hpp and the lib::json writers, and some are wrapped in a fixed outer key such as
 * "History", "Ok" or "static". Errors become an object with one member, from the variant's member
 * name to its display text. The pretty forms, of per-board float lists and of network settings,
 * are built by hand with fixed indentation.
 */
#include "miner_utils/api/api_json.hpp"

#include <cstddef>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "miner_utils/api/record_fields.hpp"
#include "miner_utils/data/network_config.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::api {
namespace {

namespace json = lib::json;

using lib::write_f32;
using lib::write_string;

// Gives {"<member name>":"<display text>"}; both parts are written as JSON strings, so the text is
// never nested JSON.
template <typename E> void write_error_member(std::string &out, const E &e) {
  out += '{';
  write_string(out, json_member_name(e));
  out += ':';
  write_string(out, fmt::format("{}", e));
  out += '}';
}

// A list of records, each as its description writes it.
template <typename R> void write_record_list(std::string &out, std::span<const R> records) {
  json::List<json::Record<R>>::write(out, records);
}

template <typename R> std::string record_list(std::span<const R> records) {
  std::string out;
  write_record_list(out, records);
  return out;
}

} // namespace

// An absent error leaves the response's error absent; a given view is copied into an owned string
// for the record.
std::string json_response(bool result, std::optional<std::string_view> error) {
  std::string out;
  json::write_record(out, JsonResponse{result, error ? std::optional<std::string>(*error) : std::nullopt});
  return out;
}

void write_error_object(std::string &out, const ApiError &e) { write_error_member(out, e); }
void write_error_object(std::string &out, const MinerError &e) { write_error_member(out, e); }

std::string serialize_summary_response(const SummaryResponse &s) {
  // "Status" .. "Session"; then "HBs", which the description leaves to the reader's own step.
  constexpr std::size_t members_before_hbs = 7;
  std::string out;
  out.reserve(2048);
  out += '{';
  // Members [0, 7) come first; the call at the end of this function writes from index 7 to the end
  // of the description, so "HBs" lands between them.
  json::write_members(out, s, 0, members_before_hbs);
  out += R"(,"HBs":)";
  write_record_list(out, std::span<const HashboardInfo>(s.hbs));
  json::write_members(out, s, members_before_hbs);
  out += '}';
  return out;
}

std::string hb_data_f32_list(std::span<const HbDataF32> boards) { return record_list(boards); }

// Two spaces for each level, one value per line, and no comma after the last board or value; an
// empty list gives "[]", and so does a board with no data.
std::string hb_data_f32_list_pretty(std::span<const HbDataF32> boards) {
  if (boards.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (std::size_t b = 0; b < boards.size(); ++b) {
    const auto &hb = boards[b];
    out += fmt::format("  {{\n    \"Index\": {},\n    \"Data\": ", hb.index);
    if (hb.data.empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < hb.data.size(); ++i) {
        out += "      ";
        write_f32(out, hb.data[i]);
        // For data [1, 2] this writes "      1,\n" and then "      2\n".
        out += i + 1 < hb.data.size() ? ",\n" : "\n";
      }
      out += "    ]";
    }
    out += ",\n    \"Total\": ";
    write_f32(out, hb.total);
    out += b + 1 < boards.size() ? "\n  },\n" : "\n  }\n";
  }
  out += ']';
  return out;
}

std::string hb_data_tuple_list(std::span<const HbDataTupleF32> boards) { return record_list(boards); }

std::string history_response(std::span<const HashrateHisData> points) {
  std::string out = R"({"History":)";
  write_record_list(out, points);
  out += '}';
  return out;
}

std::string total_hashrate_list(std::span<const data::HashrateSample> samples) { return record_list(samples); }

std::string capabilities_response(const CapabilitiesResponse &caps) {
  std::string out;
  json::write_record(out, caps);
  return out;
}

std::string test_results_ok(std::span<const TestResultData> results) {
  std::string out = R"({"Ok":)";
  write_record_list(out, results);
  out += '}';
  return out;
}

// Any variant that does not hold StaticNetworkInfo is written as the bare JSON string "dhcp".
std::string network_info_json(const data::NetworkInfo &network) {
  const auto *s = std::get_if<data::StaticNetworkInfo>(&network);
  if (s == nullptr) {
    return R"("dhcp")";
  }
  std::string out = R"({"static":)";
  json::write_record(out, *s);
  out += '}';
  return out;
}

// Gives a JSON string that holds indented text, not a JSON object; an absent address is shown as
// null, for example the line   "dns2": null.
nlohmann::json network_info_text(const data::NetworkInfo &network) {
  const auto *s = std::get_if<data::StaticNetworkInfo>(&network);
  if (s == nullptr) {
    return "dhcp";
  }
  const auto line = [](std::string_view key, const std::optional<data::Ipv4Addr> &addr) {
    return fmt::format("  \"{}\": {}", key, addr ? fmt::format("\"{}\"", data::ipv4_text(*addr)) : "null");
  };
  return fmt::format("{{\n{},\n{},\n{},\n{},\n{}\n}}", line("address", s->address), line("netmask", s->netmask),
                     line("gateway", s->gateway), line("dns", s->dns), line("dns2", s->dns2));
}

} // namespace miner_utils::api
