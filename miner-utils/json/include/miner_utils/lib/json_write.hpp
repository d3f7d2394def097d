#pragma once
// Pieces of the compact JSON text the API writes: floats in their shortest form (null when not
// finite) and strings with the API's escapes; and a parsed value as compact text.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace miner_utils::lib {

// 98.0, 0.1, 1e20; null for NaN and infinity.
void write_f32(std::string &out, float value);

// A quoted string: \" \\ \b \f \n \r \t, \u00xx for other bytes below 0x20, the rest as it is.
void write_string(std::string &out, std::string_view text);

// A parsed value on one line with no spaces, invalid UTF-8 replaced: [1,"a",{"k":null}]. Any depth.
[[nodiscard]] std::string compact(const nlohmann::json &value);

} // namespace miner_utils::lib
