#pragma once
// StratumError, the pool client's error. Display texts (fmt) and debug forms (debug()):
//
//   Reconnect                    "Received message to reconnect"
//   NoServerConnection("send")   "connection to server broken (send message); no stream"
//   TcpConnect(io)               "TcpConnect: Connection refused"
//   RequestParamMissing(type)    "No params in mining.set_difficulty request"
//   MissingExtranonces(a, b)     "missing extranonce (None) or extranonce2_size (Some(4))"
//   ResponseResultMissing(m, e)  "No result in mining.submit response; error: Some(Array [...])"
//   JsonError(e)                 "JsonError: invalid length 0, expected ..."
//   ChannelError(text)           "ChannelError: sending on a closed channel"
//
// The debug form is the variant name, then the payloads' debug forms in parentheses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/system/error_code.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miner_utils/lib/json_reader.hpp"
#include "stratum/methods.hpp"

namespace stratum {

// An I/O failure: the system's error number where there is one, and its text.
struct IoError {
  std::optional<int> code;
  std::string message;

  [[nodiscard]] static IoError of(const boost::system::error_code &ec);
  [[nodiscard]] static IoError custom(std::string message) { return {std::nullopt, std::move(message)}; }

  friend bool operator==(const IoError &, const IoError &) = default;
};

// Os { code: 111, message: "Connection refused" } or Custom { message: "..." }
[[nodiscard]] std::string debug(const IoError &e);

struct MissingExtranoncesInfo {
  std::optional<std::string> extranonce;
  std::optional<std::uint32_t> extranonce2_size;
  friend bool operator==(const MissingExtranoncesInfo &, const MissingExtranoncesInfo &) = default;
};

struct MissingResultInfo {
  ClientRequestType method = ClientRequestType::Authorize;
  // The reply's "error" value.
  std::optional<nlohmann::json> error;
  friend bool operator==(const MissingResultInfo &, const MissingResultInfo &) = default;
};

struct StratumError {
  // Enumerator values are the variant numbers.
  enum class Kind : std::uint8_t {
    Reconnect,
    UrlNotSet,
    StreamMissing,
    TxMinerMissing,
    ClientRequestTypeParseError,
    ServerRequestTypeParseError,
    ConnectionBrokenPipe,
    ConnectionLineEmpty,
    IdIsNotANumber,
    MessageParse,
    NoServerConnection,    // payload: the operation, "send" or "read"
    TcpConnect,            // payload: IoError
    ConnectionError,       // payload: IoError
    RequestParamMissing,   // payload: ServerRequestType
    MissingExtranonces,    // payload: MissingExtranoncesInfo
    ResponseResultMissing, // payload: MissingResultInfo
    JsonError,             // payload: the reader's error
    ChannelError,          // payload: the channel's error text
  };
  using Payload = std::variant<std::monostate, std::string, IoError, ServerRequestType, MissingExtranoncesInfo,
                               MissingResultInfo, miner_utils::lib::JsonError>;

  // A variant without payload.
  explicit StratumError(Kind k) : kind(k) {}

  [[nodiscard]] static StratumError no_server_connection(std::string operation) {
    return {Kind::NoServerConnection, std::move(operation)};
  }
  [[nodiscard]] static StratumError tcp_connect(IoError e) { return {Kind::TcpConnect, std::move(e)}; }
  [[nodiscard]] static StratumError connection_error(IoError e) { return {Kind::ConnectionError, std::move(e)}; }
  [[nodiscard]] static StratumError request_param_missing(ServerRequestType type) {
    return {Kind::RequestParamMissing, type};
  }
  [[nodiscard]] static StratumError missing_extranonces(std::optional<std::string> extranonce,
                                                        std::optional<std::uint32_t> extranonce2_size) {
    return {Kind::MissingExtranonces, MissingExtranoncesInfo{std::move(extranonce), extranonce2_size}};
  }
  [[nodiscard]] static StratumError response_result_missing(ClientRequestType method,
                                                            std::optional<nlohmann::json> error) {
    return {Kind::ResponseResultMissing, MissingResultInfo{method, std::move(error)}};
  }
  [[nodiscard]] static StratumError json_error(miner_utils::lib::JsonError e) {
    return {Kind::JsonError, std::move(e)};
  }
  [[nodiscard]] static StratumError channel_error(std::string text) { return {Kind::ChannelError, std::move(text)}; }

  Kind kind;
  Payload payload;

  friend bool operator==(const StratumError &, const StratumError &) = default;

private:
  StratumError(Kind k, Payload p) : kind(k), payload(std::move(p)) {}
};

[[nodiscard]] constexpr std::uint8_t number(const StratumError &e) { return std::to_underlying(e.kind); }

[[nodiscard]] std::string debug(const StratumError &e);

} // namespace stratum

template <> struct fmt::formatter<stratum::StratumError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const stratum::StratumError &e, format_context &ctx) const;
};
