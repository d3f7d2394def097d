#pragma once
// The daemon's client of its own HTTP API, for the autotune manager: one request per call, each
// on a new connection to 127.0.0.1 (the server treats that peer as local, so an empty password
// passes), Host "localhost:<port>", and a limit on the whole request.
//
//   GET  /summary, /temps, /voltages, /hashrate   the reply decoded into the API's own record
//   POST /<route>  {"param":<param>,"password":""}  Content-Type application/json, reply unread
//
// The HTTP status is not looked at: the server answers every request with 200. A body that is
// the error envelope instead of the record fails to decode. Nothing is logged here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "miner_utils/api/hb_data.hpp"
#include "miner_utils/api/summary.hpp"

namespace miner_utils::lib {

inline constexpr std::uint16_t API_PORT = 4028;
// A request the server never answers must not hold its caller for ever.
inline constexpr std::chrono::seconds API_REQUEST_LIMIT{10};

// Where the API listens; tests give the port of their own server and a shorter limit.
struct ApiEndpoint {
  std::uint16_t port = API_PORT;
  std::chrono::steady_clock::duration limit = API_REQUEST_LIMIT;
};

struct ApiClientFailure {
  enum class Kind : std::uint8_t { Connect, Send, Receive, TimedOut, Decode };
  Kind kind = Kind::Connect;
  std::string message; // the system's or the JSON reader's text

  friend bool operator==(const ApiClientFailure &, const ApiClientFailure &) = default;
};

// A POST's reply, read whole but not decoded.
struct ApiResponse {
  unsigned status = 0;
  std::string body;
};

// The body of GET <route>, whatever the status.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ApiClientFailure>>
api_get_body(std::string_view route, ApiEndpoint endpoint = {});

[[nodiscard]] boost::asio::awaitable<std::expected<api::SummaryResponse, ApiClientFailure>>
get_summary(ApiEndpoint endpoint = {});
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<api::HbDataF32>, ApiClientFailure>>
get_temps(ApiEndpoint endpoint = {});
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<api::HbDataF32>, ApiClientFailure>>
get_voltages(ApiEndpoint endpoint = {});
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<api::HbDataTupleF32>, ApiClientFailure>>
get_hashrate(ApiEndpoint endpoint = {});

[[nodiscard]] boost::asio::awaitable<std::expected<ApiResponse, ApiClientFailure>>
api_post(std::string_view route, nlohmann::json param, ApiEndpoint endpoint = {});

// {"param":<param compact>,"password":""}
[[nodiscard]] std::string api_post_body(const nlohmann::json &param);

} // namespace miner_utils::lib

template <> struct fmt::formatter<miner_utils::lib::ApiClientFailure> : fmt::formatter<std::string_view> {
  auto format(const miner_utils::lib::ApiClientFailure &e, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
