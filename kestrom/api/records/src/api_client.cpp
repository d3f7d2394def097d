/*
 * Runs the client side of the API, one request per call. exchange opens a loopback TCP connection,
 * sets a single deadline over connect, write and read, sends an HTTP/1.1 request, and returns the
 * status and body. api_get_body and api_post go straight through exchange. The typed getters hand
 * the body to a JSON reader through get_record, which turns a reader error into a Decode failure.
 * Every awaited step reports an error code instead of throwing, so each step maps to its own Kind.
 */
#include "miner_utils/lib/api_client.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "miner_utils/lib/json_records.hpp"

namespace miner_utils::lib {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Kind = ApiClientFailure::Kind;

// as_tuple makes each awaited operation yield its error code as a tuple element instead of
// throwing, so every step below tests and maps its own code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Expiry of the stream's deadline overrides the step's kind: a read that runs past the limit gives
// TimedOut, not Receive. The message is the error code's text.
ApiClientFailure failure(Kind kind, const boost::system::error_code &ec) {
  return {ec == beast::error::timeout ? Kind::TimedOut : kind, ec.message()};
}

asio::awaitable<std::expected<ApiResponse, ApiClientFailure>> exchange(http::verb verb, std::string_view route,
                                                                       std::string body, ApiEndpoint endpoint) {
  // The stream runs on the calling coroutine's executor; it is closed when the coroutine frame
  // ends, on the success path and on every failure path.
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One limit for connecting, sending and reading together.
  stream.expires_after(endpoint.limit);
  const asio::ip::tcp::endpoint server(asio::ip::address_v4::loopback(), endpoint.port);
  auto [connect_ec] = co_await stream.async_connect(server, use_tuple);
  if (connect_ec) {
    co_return std::unexpected(failure(Kind::Connect, connect_ec));
  }

  // Routes are given without a leading slash, for example "summary" becomes "/summary"; 11 is the
  // HTTP/1.1 version.
  http::request<http::string_body> request(verb, fmt::format("/{}", route), 11);
  request.set(http::field::host, fmt::format("localhost:{}", endpoint.port));
  // A GET is sent without a body: the body argument is dropped, and api_get_body passes an empty
  // one.
  if (verb == http::verb::post) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  // Sets the length headers so that they match the body, which the server needs to know where the
  // request ends.
  request.prepare_payload();
  auto [send_ec, sent] = co_await http::async_write(stream, request, use_tuple);
  if (send_ec) {
    co_return std::unexpected(failure(Kind::Send, send_ec));
  }

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  // The response is read whole into a string body, whatever its status; the buffer is local and
  // any extra bytes are dropped with it.
  auto [receive_ec, received] = co_await http::async_read(stream, buffer, response, use_tuple);
  if (receive_ec) {
    co_return std::unexpected(failure(Kind::Receive, receive_ec));
  }
  // The response is already complete, so a failure while shutting down cannot change the result
  // and is ignored.
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  // The status is passed back as is; only api_post's callers receive it, while get_record keeps
  // only the body.
  co_return ApiResponse{response.result_int(), std::move(response.body())};
}

template <typename T> using Reader = std::expected<T, JsonError> (*)(std::string_view);

template <typename T>
asio::awaitable<std::expected<T, ApiClientFailure>> get_record(std::string_view route, ApiEndpoint endpoint,
                                                               Reader<T> read) {
  auto body = co_await api_get_body(route, endpoint);
  if (!body) {
    co_return std::unexpected(std::move(body.error()));
  }
  // The whole body goes to the reader, so an error envelope or a truncated reply surfaces here as
  // Decode.
  auto record = read(*body);
  if (!record) {
    co_return std::unexpected(ApiClientFailure{Kind::Decode, fmt::format("{}", record.error())});
  }
  co_return std::move(*record);
}

} // namespace

asio::awaitable<std::expected<std::string, ApiClientFailure>> api_get_body(std::string_view route,
                                                                           ApiEndpoint endpoint) {
  auto response = co_await exchange(http::verb::get, route, {}, endpoint);
  if (!response) {
    co_return std::unexpected(std::move(response.error()));
  }
  co_return std::move(response->body);
}

asio::awaitable<std::expected<api::SummaryResponse, ApiClientFailure>> get_summary(ApiEndpoint endpoint) {
  co_return co_await get_record<api::SummaryResponse>("summary", endpoint, &read_summary_response);
}

asio::awaitable<std::expected<std::vector<api::HbDataF32>, ApiClientFailure>> get_temps(ApiEndpoint endpoint) {
  co_return co_await get_record<std::vector<api::HbDataF32>>("temps", endpoint, &read_hb_data_f32_list);
}

asio::awaitable<std::expected<std::vector<api::HbDataF32>, ApiClientFailure>> get_voltages(ApiEndpoint endpoint) {
  co_return co_await get_record<std::vector<api::HbDataF32>>("voltages", endpoint, &read_hb_data_f32_list);
}

asio::awaitable<std::expected<std::vector<api::HbDataTupleF32>, ApiClientFailure>> get_hashrate(ApiEndpoint endpoint) {
  co_return co_await get_record<std::vector<api::HbDataTupleF32>>("hashrate", endpoint, &read_hb_data_tuple_list);
}

// dump() with no indent is compact, for example a param of 5 gives {"param":5,"password":""}.
std::string api_post_body(const nlohmann::json &param) {
  return fmt::format(R"({{"param":{},"password":""}})", param.dump());
}

asio::awaitable<std::expected<ApiResponse, ApiClientFailure>> api_post(std::string_view route, nlohmann::json param,
                                                                       ApiEndpoint endpoint) {
  co_return co_await exchange(http::verb::post, route, api_post_body(param), endpoint);
}

} // namespace miner_utils::lib
