#pragma once
// How POST routes read their "param": present, text, flag, whole number, clock. A missing or null
// param is MissingParam for each rule; the other failures carry fixed texts, which farm tools
// match.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "miner_utils/api/api_error.hpp"

namespace kestrom::api::params {

using miner_utils::api::ApiError;
using Param = std::optional<nlohmann::json>;

[[nodiscard]] std::expected<nlohmann::json, ApiError> present(const Param &param);
[[nodiscard]] std::expected<std::string, ApiError> text(const Param &param);
// true, false, "true" or "false".
[[nodiscard]] std::expected<bool, ApiError> flag(const Param &param);
// A JSON integer 0..4294967295, or decimal digits with an optional leading "+".
[[nodiscard]] std::expected<std::uint32_t, ApiError> whole_number(const Param &param);

// A JSON number, or a text holding a decimal fraction, as a 32-bit float.
[[nodiscard]] std::expected<float, ApiError> clock(const Param &param);

// The texts inside records: decimal digits with an optional "+", and decimal fractions.
[[nodiscard]] std::expected<std::uint32_t, ApiError> whole_number_text(std::string_view text);
[[nodiscard]] std::expected<float, ApiError> float_text(std::string_view text);

} // namespace kestrom::api::params
