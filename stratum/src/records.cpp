/*
 * Maps stratum JSON-RPC lines and method params onto typed records, and builds the request lines
 * sent to the pool. The RecordInfo specializations give the json reader each record's name and its
 * keys with their members. The read_* functions pass a params or result value to that reader and
 * turn its failure into a json error. parse_line tries a request first, then a response. The
 * remaining functions check ids and version masks, build request params and text, and format
 * records for the debug log.
 */
#include "stratum/records.hpp"

#include <tuple>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/hex.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_write.hpp"

namespace miner_utils::lib::json {

// A line's values are kept as the pool sent them (records.hpp); its own keys follow the record rules.
template <> struct RecordInfo<stratum::RpcRequest> {
  static constexpr std::string_view name = "RpcRequest";
  static constexpr bool array_form = true;
  // id and params may be absent; method and jsonrpc are read as their members' types.
  static constexpr auto fields = std::make_tuple(field("jsonrpc", &stratum::RpcRequest::jsonrpc),
                                                 field<Optional<AnyAsSent>>("id", &stratum::RpcRequest::id),
                                                 field("method", &stratum::RpcRequest::method),
                                                 field<Optional<AnyAsSent>>("params", &stratum::RpcRequest::params));
};

template <> struct RecordInfo<stratum::RpcResponse> {
  static constexpr std::string_view name = "RpcResponse";
  static constexpr bool array_form = true;
  // Unlike a request, a response must carry an id; result and error may each be absent.
  static constexpr auto fields = std::make_tuple(field("jsonrpc", &stratum::RpcResponse::jsonrpc),
                                                 field<AnyAsSent>("id", &stratum::RpcResponse::id),
                                                 field<Optional<AnyAsSent>>("result", &stratum::RpcResponse::result),
                                                 field<Optional<AnyAsSent>>("error", &stratum::RpcResponse::error));
};

template <> struct RecordInfo<SetDifficultyParams> {
  static constexpr std::string_view name = "SetDifficultyParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("difficulty", &SetDifficultyParams::difficulty));
};

template <> struct RecordInfo<stratum::SetExtranonceParams> {
  static constexpr std::string_view name = "SetExtranonceParams";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("extranonce", &stratum::SetExtranonceParams::extranonce),
                      field("extranonce2_size", &stratum::SetExtranonceParams::extranonce2_size));
};

template <> struct RecordInfo<stratum::SetVersionMaskParams> {
  static constexpr std::string_view name = "SetVersionMaskParams";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(field("version_mask", &stratum::SetVersionMaskParams::version_mask));
};

template <> struct RecordInfo<stratum::ConfigureReturnBtc> {
  static constexpr std::string_view name = "ConfigureReturnBtc";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("version-rolling", &stratum::ConfigureReturnBtc::version_rolling),
                      field("version-rolling.mask", &stratum::ConfigureReturnBtc::version_rolling_mask));
};

template <> struct RecordInfo<stratum::SubscriptionReturnBtc> {
  static constexpr std::string_view name = "SubscriptionReturnBtc";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(field("subscriptions", &stratum::SubscriptionReturnBtc::subscriptions),
                      field("extranonce", &stratum::SubscriptionReturnBtc::extranonce),
                      field("extranonce2_size", &stratum::SubscriptionReturnBtc::extranonce2_size));
};

} // namespace miner_utils::lib::json

namespace stratum {
namespace {

// Any reader failure becomes a StratumError json error that carries the reader's own error.
template <typename T> std::expected<T, StratumError> read_value(const nlohmann::json &value) {
  auto read = miner_utils::lib::json::read_json_value<T>(value);
  if (!read) {
    return std::unexpected(StratumError::json_error(std::move(read.error())));
  }
  return std::move(*read);
}

// Writes an absent text as None and a present one as Some followed by its quoted form, for the
// log.
std::string optional_text_debug(const std::optional<std::string> &text) {
  return text ? fmt::format("Some({})", common::debug_quote(*text)) : "None";
}

std::string optional_json_debug(const std::optional<nlohmann::json> &value) {
  return value ? fmt::format("Some({})", miner_utils::lib::json_debug(*value)) : "None";
}

} // namespace

std::expected<PoolLine, StratumError> parse_line(std::string_view line) {
  using miner_utils::lib::json::read_json;
  // A line that reads as a request is never tried as a response. One that reads as neither gives a
  // plain MessageParse error, and the reader's reasons are dropped.
  if (auto request = read_json<RpcRequest>(line)) {
    return PoolLine(std::move(*request));
  }
  if (auto response = read_json<RpcResponse>(line)) {
    return PoolLine(std::move(*response));
  }
  return std::unexpected(StratumError(StratumError::Kind::MessageParse));
}

std::expected<SetDifficultyParams, StratumError> read_set_difficulty(const nlohmann::json &params) {
  return read_value<SetDifficultyParams>(params);
}

std::expected<SetExtranonceParams, StratumError> read_set_extranonce(const nlohmann::json &params) {
  return read_value<SetExtranonceParams>(params);
}

std::expected<SetVersionMaskParams, StratumError> read_set_version_mask(const nlohmann::json &params) {
  return read_value<SetVersionMaskParams>(params);
}

std::expected<ConfigureReturnBtc, StratumError> read_configure_return(const nlohmann::json &result) {
  return read_value<ConfigureReturnBtc>(result);
}

std::expected<SubscriptionReturnBtc, StratumError> read_subscription_return(const nlohmann::json &result) {
  return read_value<SubscriptionReturnBtc>(result);
}

std::expected<bool, StratumError> read_bool_result(const nlohmann::json &result) { return read_value<bool>(result); }

// Only integral JSON numbers that are not negative are accepted. Signed and unsigned storage are
// both checked because the JSON library may keep a non-negative integer in either. A fraction, a
// string or -1 gives IdIsNotANumber.
std::expected<std::uint32_t, StratumError> request_id(const nlohmann::json &id) {
  if (id.is_number_unsigned()) {
    return static_cast<std::uint32_t>(id.get<std::uint64_t>());
  }
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(id.get<std::int64_t>());
  }
  return std::unexpected(StratumError(StratumError::Kind::IdIsNotANumber));
}

std::expected<miner_utils::lib::NewVersionMask, StratumError> parse_version_mask(std::string_view text) {
  // Every refusal below reports the same error: a missing SetVersionMask param.
  const auto rejected = std::unexpected(StratumError::request_param_missing(ServerRequestType::SetVersionMask));
  if (text.empty()) {
    return rejected;
  }
  std::uint64_t mask = 0;
  // Hex digits of either kind are read one at a time. A character for which hex_digit_value
  // returns a negative number ends the parse.
  for (const char c : text) {
    const int digit = common::hex_digit_value(c);
    if (digit < 0) {
      return rejected;
    }
    mask = mask * 16 + static_cast<std::uint64_t>(digit);
    // The limit is checked after each digit, so the value never exceeds 32 bits. For example,
    // "1fffe000" gives 0x1FFFE000, and "100000000" fails at its ninth digit. Leading zeros do not
    // count against the limit: "000000001" gives 1.
    if (mask > 0xFFFFFFFFU) {
      return rejected;
    }
  }
  return miner_utils::lib::NewVersionMask::of(static_cast<std::uint32_t>(mask));
}

std::expected<std::pair<std::string, std::uint32_t>, StratumError>
extranonce_pair(const std::optional<std::string> &extranonce, const std::optional<std::uint32_t> &extranonce2_size) {
  // Both values must be present. The error is given both optionals, whether present or not.
  if (!extranonce || !extranonce2_size) {
    return std::unexpected(StratumError::missing_extranonces(extranonce, extranonce2_size));
  }
  return std::pair(*extranonce, *extranonce2_size);
}

// The line is built by hand, so the keys always come in this order. The doubled braces are fmt
// escapes. The method name goes through the JSON library, which quotes it as a JSON string. Absent
// params are written as null: id 3 with no params ends in "id":3,"method":"…","params":null}.
std::string request_text(std::uint32_t id, ClientRequestType method, const std::optional<nlohmann::json> &params) {
  return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id,
                     miner_utils::lib::compact(nlohmann::json(wire_name(method))),
                     params ? miner_utils::lib::compact(*params) : "null");
}

nlohmann::json configure_params() {
  // An object's keys are written in ascending byte order: "mask" before "min-bit-count".
  return nlohmann::json::array({nlohmann::json::array({"version-rolling"}),
                                {{"version-rolling.mask", "1fffe000"}, {"version-rolling.min-bit-count", 16}}});
}

nlohmann::json subscribe_params(std::string_view agent) { return nlohmann::json::array({agent}); }

nlohmann::json authorize_params(std::string_view worker, std::string_view password) {
  return nlohmann::json::array({worker, password});
}

nlohmann::json submit_params(std::string_view worker, const SubmitParams &share) {
  // After the worker, the share's fields go in this order: job id, extranonce2, ntime, nonce,
  // version.
  return nlohmann::json::array({worker, share.job_id, share.extranonce2, share.ntime, share.nonce, share.version});
}

std::string debug(const RpcResponse &response) {
  // Absent optionals show as None. The id is always present and is shown through json_debug.
  return fmt::format("RpcResponse {{ jsonrpc: {}, id: {}, result: {}, error: {} }}",
                     optional_text_debug(response.jsonrpc), miner_utils::lib::json_debug(response.id),
                     optional_json_debug(response.result), optional_json_debug(response.error));
}

std::string debug(const SetExtranonceParams &params) {
  // The extranonce is quoted so that its exact text, including an empty one, is visible in the
  // log.
  return fmt::format("SetExtranonceParams {{ extranonce: {}, extranonce2_size: {} }}",
                     common::debug_quote(params.extranonce), params.extranonce2_size);
}

std::string debug(const SetVersionMaskParams &params) {
  return fmt::format("SetVersionMaskParams {{ version_mask: {} }}", common::debug_quote(params.version_mask));
}

} // namespace stratum
