/*
 * Turns an HTTP request into its JSON reply. GET goes to the GET routes, a multipart POST only to
 * the system update upload, any other POST to the POST routes, and any other method fails. Every
 * outcome becomes a success or failure envelope. handle_request caps bodies that are not uploads,
 * appends a newline, and gzips the reply when the client accepts it.
 */
#include "kestrom/api/request.hpp"

#include "kestrom/api/get_routes.hpp"
#include "kestrom/api/post_routes.hpp"
#include "log.hpp"
#include "miner_utils/api/api_json.hpp"
#include "miner_utils/api/gzip.hpp"
#include "miner_utils/api/multipart.hpp"

namespace kestrom::api {
namespace {

namespace mu = miner_utils;

std::string failure_envelope(const ApiError &e) { return mu::api::json_response(false, fmt::format("{}", e)); }

boost::asio::awaitable<std::string> reply_body(const HttpRequest &request, ApiContext &ctx,
                                               const boost::asio::ip::address &peer) {
  if (request.method == "GET") {
    auto text = co_await handle_get_request(request, ctx, peer);
    co_return text ? std::move(*text) : failure_envelope(text.error());
  }
  if (request.method != "POST") {
    co_return failure_envelope(ApiError(ApiError::Kind::InvalidMethod, request.method));
  }
  const auto boundary =
      request.content_type ? mu::api::multipart_boundary(*request.content_type) : std::optional<std::string>();
  Outcome outcome;
  if (boundary) {
    const auto lower = lowercase_path(request.path);
    // The path is compared in lower case, so any casing of /systemupdate reaches the upload.
    if (lower == "/systemupdate") {
      outcome = co_await system_update_upload(request, ctx, *boundary, peer);
    } else {
      outcome = std::unexpected(invalid_url(lower));
    }
  } else {
    outcome = co_await handle_post_request(request, ctx, peer);
  }
  // A success carries no message; a failure carries the error's formatted text.
  co_return outcome ? mu::api::json_response(true, std::nullopt) : failure_envelope(outcome.error());
}

} // namespace

bool is_upload(const HttpRequest &request) {
  return request.method == "POST" && request.content_type && mu::api::multipart_boundary(*request.content_type);
}

bool is_local_peer(const boost::asio::ip::address &peer) {
  return peer.is_v4() && peer.to_v4() == boost::asio::ip::address_v4::loopback();
}

boost::asio::awaitable<HttpResponse> handle_request(const HttpRequest &request, ApiContext &ctx,
                                                    const boost::asio::ip::address &peer) {
  log->trace("{}", request.path);
  // Only a form upload streams a large body; any other is read whole before its password check.
  HttpRequest capped = request;
  std::shared_ptr<CappedBody> json;
  if (!is_upload(request)) {
    json = std::make_shared<CappedBody>(request.body, JSON_BODY_LIMIT);
    capped.body = json;
  }
  HttpResponse response;
  response.body = co_await reply_body(capped, ctx, peer);
  // The body read stopped at the limit; the reply keeps the envelope that read produced and gets
  // status 413.
  if (json && json->exceeded()) {
    response.status = 413;
  }
  response.body += '\n';
  log->trace("response_str -> {}", response.body);
  if (mu::api::accepts_gzip(request.accept_encoding)) {
    // If compression fails, the plain body goes out without the gzip mark.
    if (auto packed = mu::api::gzip(response.body)) {
      response.body = std::move(*packed);
      response.gzip = true;
    }
  }
  co_return response;
}

} // namespace kestrom::api
