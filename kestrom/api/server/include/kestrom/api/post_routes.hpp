#pragma once
// POST requests other than the update upload: the body is a JsonRequest {param, password};
// the root password is checked unless the peer is 127.0.0.1 or the route is /identify; then
// the route runs. No route returns data.

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

boost::asio::awaitable<Outcome> handle_post_request(const HttpRequest &request, ApiContext &ctx, bool local);

// The password check on the blocking pool.
boost::asio::awaitable<Outcome> check_password(ApiContext &ctx, std::string password);

} // namespace kestrom::api
