#pragma once
// JSON forms of ApiError and MinerError: an object with one member, named by
// `json_member_name`, whose value is the display text: {"ApiError":"Missing param"},
// {"InvalidUrl":"/abc"}, {"UnknownError":"no config file specified"}.

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miner_utils/api/api_error.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace miner_utils::api {

// For nlohmann's conversions: `json j = error;` (json and ordered_json alike).
template <typename Json> void to_json(Json &j, const ApiError &e) {
  j = Json::object();
  j[std::string(json_member_name(e))] = fmt::format("{}", e);
}
template <typename Json> void to_json(Json &j, const MinerError &e) {
  j = Json::object();
  j[std::string(json_member_name(e))] = fmt::format("{}", e);
}

// The JSON form written compactly. Bytes that are not UTF-8 become U+FFFD instead of failing.
[[nodiscard]] std::string json_form(const ApiError &e);
[[nodiscard]] std::string json_form(const MinerError &e);

// A JSON string value holding the compact JSON form; the API document lists one per variant.
[[nodiscard]] nlohmann::json variant_name_json(const ApiError &e);
[[nodiscard]] nlohmann::json variant_name_json(const MinerError &e);

} // namespace miner_utils::api
