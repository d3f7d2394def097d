#pragma once
// The JSON-RPC records of a Stratum V1 connection, and how they are read and written.
//
// One message is one JSON text on one line, ended by a line feed. The client writes compact
// JSON with the keys in a fixed order:
//
//   {"jsonrpc":"2.0","id":3,"method":"mining.extranonce.subscribe","params":null}
//
// Records are read with the common reading rules of miner_utils' record reader: an object with
// the listed keys (unknown keys skipped, a repeated key an error) or an array of the values in
// field order; blanks may surround the value, nothing else may follow it. A line's "id",
// "params", "result" and "error" are kept as the pool sent them: an object inside them that names
// a member twice holds the last one, as the pool's own JSON library reads it. A failed read of a
// parameter or result record is JsonError with the reader's text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "miner_utils/lib/miner_msg.hpp"
#include "stratum/error.hpp"
#include "stratum/messages.hpp"
#include "stratum/methods.hpp"

namespace stratum {

using miner_utils::lib::SetDifficultyParams;

// A request or notification; from the pool, "id" may be absent or null.
struct RpcRequest {
  std::optional<std::string> jsonrpc;
  std::optional<nlohmann::json> id;
  std::string method;
  // Absent for null.
  std::optional<nlohmann::json> params;
};

// A reply of the pool. "id" is required, whatever its type; "result" and "error" are absent
// for null.
struct RpcResponse {
  std::optional<std::string> jsonrpc;
  nlohmann::json id;
  std::optional<nlohmann::json> result;
  std::optional<nlohmann::json> error;
};

struct SetExtranonceParams {
  std::string extranonce;
  std::uint32_t extranonce2_size = 0;
};

struct SetVersionMaskParams {
  // Hexadecimal digits.
  std::string version_mask;
};

// The result of "mining.configure".
struct ConfigureReturnBtc {
  bool version_rolling = false;
  std::string version_rolling_mask;
};

// The result of "mining.subscribe".
struct SubscriptionReturnBtc {
  nlohmann::json subscriptions;
  std::string extranonce;
  std::uint32_t extranonce2_size = 0;
};

// A received line: a request when it reads as RpcRequest (it has "method"), else a reply when
// it reads as RpcResponse (it has "id"), else MessageParse. `line` may keep its line feed.
using PoolLine = std::variant<RpcRequest, RpcResponse>;
[[nodiscard]] std::expected<PoolLine, StratumError> parse_line(std::string_view line);

[[nodiscard]] std::expected<SetDifficultyParams, StratumError> read_set_difficulty(const nlohmann::json &params);
[[nodiscard]] std::expected<SetExtranonceParams, StratumError> read_set_extranonce(const nlohmann::json &params);
[[nodiscard]] std::expected<SetVersionMaskParams, StratumError> read_set_version_mask(const nlohmann::json &params);
[[nodiscard]] std::expected<ConfigureReturnBtc, StratumError> read_configure_return(const nlohmann::json &result);
[[nodiscard]] std::expected<SubscriptionReturnBtc, StratumError> read_subscription_return(const nlohmann::json &result);

// The result of "mining.authorize" and "mining.submit": a JSON boolean.
[[nodiscard]] std::expected<bool, StratumError> read_bool_result(const nlohmann::json &result);

// A reply's id: only a non-negative JSON integer, of which the low 32 bits count
// (4294967297 is id 1); anything else is IdIsNotANumber.
[[nodiscard]] std::expected<std::uint32_t, StratumError> request_id(const nlohmann::json &id);

// Base-16 digits only, at most 32 bits: "1fffe000" is mask 0x1FFFE000 with shift 13, "0" is
// mask 0 with shift 32. Anything else is RequestParamMissing(SetVersionMask).
[[nodiscard]] std::expected<miner_utils::lib::NewVersionMask, StratumError> parse_version_mask(std::string_view text);

// Both halves of the extranonce, or MissingExtranonces with copies of both as they stand.
[[nodiscard]] std::expected<std::pair<std::string, std::uint32_t>, StratumError>
extranonce_pair(const std::optional<std::string> &extranonce, const std::optional<std::uint32_t> &extranonce2_size);

// The compact request text, without line feed; absent params are written as null.
[[nodiscard]] std::string request_text(std::uint32_t id, ClientRequestType method,
                                       const std::optional<nlohmann::json> &params);

// [["version-rolling"],{"version-rolling.mask":"1fffe000","version-rolling.min-bit-count":16}]
[[nodiscard]] nlohmann::json configure_params();
// ["Torvane-BM/0.23.4"]
[[nodiscard]] nlohmann::json subscribe_params(std::string_view agent);
// [worker, password]
[[nodiscard]] nlohmann::json authorize_params(std::string_view worker, std::string_view password);
// [worker, job_id, extranonce2, ntime, nonce, version]: the share's own username is not sent.
[[nodiscard]] nlohmann::json submit_params(std::string_view worker, const SubmitParams &share);

// RpcResponse { jsonrpc: Some("2.0"), id: Number(1), result: Some(Bool(true)), error: None }
[[nodiscard]] std::string debug(const RpcResponse &response);
// SetExtranonceParams { extranonce: "08000002", extranonce2_size: 4 }
[[nodiscard]] std::string debug(const SetExtranonceParams &params);
// SetVersionMaskParams { version_mask: "1fffe000" }
[[nodiscard]] std::string debug(const SetVersionMaskParams &params);

} // namespace stratum
