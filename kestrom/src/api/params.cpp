/*
 * Turns a route's optional JSON "param" into a typed value or an `ApiError`. `present` performs
 * the shared missing-or-null check, and `text`, `flag` and `whole_number` call it first, then
 * accept string forms before falling back to `read_as` for typed JSON. `parse_unsigned` checks
 * decimal strings digit by digit against a caller-given maximum.
 */
#include "params.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestrom/api/task_slot.hpp"
#include "miner_utils/lib/json_record.hpp"

namespace kestrom::api::params {
namespace {

namespace json = miner_utils::lib::json;

// Wraps the JSON conversion error text as `other_error`.
template <typename T> std::expected<T, ApiError> read_as(const nlohmann::json &value) {
  auto read = json::read_json_value<T>(value);
  if (!read) {
    return std::unexpected(other_error(read.error()));
  }
  return std::move(*read);
}

} // namespace

std::expected<nlohmann::json, ApiError> present(const Param &param) {
  // An absent param and a JSON null are both MissingParam.
  if (!param || param->is_null()) {
    return std::unexpected(ApiError(ApiError::Kind::MissingParam));
  }
  return *param;
}

std::expected<std::string, ApiError> text(const Param &param) {
  auto value = present(param);
  if (!value) {
    return std::unexpected(value.error());
  }
  return read_as<std::string>(*value);
}

std::expected<bool, ApiError> flag(const Param &param) {
  auto value = present(param);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->is_string()) {
    const auto &s = value->get_ref<const std::string &>();
    // Only the exact lowercase strings are accepted; "True" or "1" fails.
    if (s == "true" || s == "false") {
      return s == "true";
    }
    return std::unexpected(other_error("provided string was not `true` or `false`"));
  }
  return read_as<bool>(*value);
}

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) {
    return std::unexpected(std::string("cannot parse integer from empty string"));
  }
  // A lone "+" is a bad digit, not an empty number.
  if (digits.front() == '+' && digits.size() > 1) {
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return std::unexpected(std::string("invalid digit found in string"));
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit before `value * 10 + digit` could pass `max`. With max 4294967295 and
    // value 429496729, digit 5 passes because (4294967295-5)/10 = 429496729; digit 6 fails because
    // the limit drops to 429496728.
    if (value > (max - digit) / 10) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint32_t, ApiError> whole_number(const Param &param) {
  auto value = present(param);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->is_string()) {
    // Strings are bounded by the 32-bit maximum, so the cast below cannot truncate.
    auto parsed = parse_unsigned(value->get_ref<const std::string &>(), std::numeric_limits<std::uint32_t>::max());
    if (!parsed) {
      return std::unexpected(other_error(parsed.error()));
    }
    return static_cast<std::uint32_t>(*parsed);
  }
  return read_as<std::uint32_t>(*value);
}

} // namespace kestrom::api::params
