/*
 * Turns API and miner error values into compact JSON text through their nlohmann conversions, and
 * wraps that text as a JSON string value.
 */
#include "miner_utils/api/error_json.hpp"

namespace miner_utils::api {
namespace {

template <typename E> std::string compact(const E &e) {
  const nlohmann::json j = e;
  // Invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string json_form(const ApiError &e) { return compact(e); }
std::string json_form(const MinerError &e) { return compact(e); }

nlohmann::json variant_name_json(const ApiError &e) { return json_form(e); }
nlohmann::json variant_name_json(const MinerError &e) { return json_form(e); }

} // namespace miner_utils::api
