/*
 * Reads a POST route's optional JSON param into the typed value that route needs. Every reader
 * first calls present, which turns an absent or null param into MissingParam. flag, whole_number
 * and clock accept either the native JSON type or a string; strings go to the text parsers, and
 * any other value goes through read_as. Every other failure is wrapped by other_error.
 */
#include "params.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestrom/api/task_slot.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/number_text.hpp"

namespace kestrom::api::params {
namespace {

namespace json = miner_utils::lib::json;

// Converts a failed read_json_value into other_error carrying the reader's own error.
template <typename T> std::expected<T, ApiError> read_as(const nlohmann::json &value) {
  auto read = json::read_json_value<T>(value);
  if (!read) {
    return std::unexpected(other_error(read.error()));
  }
  return std::move(*read);
}

} // namespace

std::expected<nlohmann::json, ApiError> present(const Param &param) {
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
    // Only the exact lowercase texts are accepted; "True" or "1" fail.
    if (s == "true" || s == "false") {
      return s == "true";
    }
    return std::unexpected(other_error("provided string was not `true` or `false`"));
  }
  return read_as<bool>(*value);
}

std::expected<std::uint32_t, ApiError> whole_number(const Param &param) {
  auto value = present(param);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->is_string()) {
    return whole_number_text(value->get_ref<const std::string &>());
  }
  return read_as<std::uint32_t>(*value);
}

std::expected<float, ApiError> clock(const Param &param) {
  auto value = present(param);
  if (!value) {
    return std::unexpected(value.error());
  }
  if (value->is_string()) {
    return float_text(value->get_ref<const std::string &>());
  }
  return read_as<float>(*value);
}

std::expected<float, ApiError> float_text(std::string_view text) {
  auto parsed = miner_utils::lib::parse_float(text);
  if (!parsed) {
    return std::unexpected(other_error(parsed.error()));
  }
  return *parsed;
}

std::expected<std::uint32_t, ApiError> whole_number_text(std::string_view text) {
  // The uint32 maximum is the parse limit, so the cast below cannot truncate; "4294967296" fails
  // inside parse_unsigned.
  auto parsed = miner_utils::lib::parse_unsigned(text, std::numeric_limits<std::uint32_t>::max());
  if (!parsed) {
    return std::unexpected(other_error(parsed.error()));
  }
  return static_cast<std::uint32_t>(*parsed);
}

} // namespace kestrom::api::params
