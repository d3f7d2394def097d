#pragma once
// Every HTTP request of the API goes through `handle_request`: GET to the GET routes, POST to
// the POST routes (a multipart POST to /systemupdate is the update upload), any other method
// fails with InvalidMethod. The reply is the route's text or the envelope
// {"result":..,"error":..}, always with a final line feed and status 200 (413 for a body past
// JSON_BODY_LIMIT), gzip-compressed when the client takes gzip.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

boost::asio::awaitable<HttpResponse> handle_request(const HttpRequest &request, ApiContext &ctx,
                                                    const boost::asio::ip::address &peer);

// A POST of a multipart form: the one request whose body is streamed rather than read whole
// (no more than JSON_BODY_LIMIT bytes).
[[nodiscard]] bool is_upload(const HttpRequest &request);

// Only 127.0.0.1 is local: not another loopback address, not IPv6.
[[nodiscard]] bool is_local_peer(const boost::asio::ip::address &peer);

// The upload of a system update to /systemupdate, a multipart form with `boundary`.
boost::asio::awaitable<Outcome> system_update_upload(const HttpRequest &request, ApiContext &ctx,
                                                     const std::string &boundary, const boost::asio::ip::address &peer);

} // namespace kestrom::api
