#pragma once
// How POST routes read their "param": present, text, flag, whole number. A missing or null
// param is MissingParam for each rule; the other failures carry the texts the API has always
// answered with.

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

// Decimal digits with an optional "+", as an unsigned number of at most `max`.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view digits, std::uint64_t max);

} // namespace kestrom::api::params
