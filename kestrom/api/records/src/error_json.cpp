/*
 * Gives each error's compact JSON through its nlohmann conversion; variant_name_json wraps that
 * text as a JSON string value, not as parsed JSON.
 */
#include "miner_utils/api/error_json.hpp"

#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::api {

std::string json_form(const ApiError &e) { return lib::compact(nlohmann::json(e)); }
std::string json_form(const MinerError &e) { return lib::compact(nlohmann::json(e)); }

nlohmann::json variant_name_json(const ApiError &e) { return json_form(e); }
nlohmann::json variant_name_json(const MinerError &e) { return json_form(e); }

} // namespace miner_utils::api
