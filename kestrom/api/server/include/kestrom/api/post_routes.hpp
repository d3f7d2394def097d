#pragma once
// POST requests other than the update upload: the body is a JsonRequest {param, password};
// the root password is checked unless the peer is 127.0.0.1 or the route is /identify; then
// the route runs. No route returns data.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

boost::asio::awaitable<Outcome> handle_post_request(const HttpRequest &request, ApiContext &ctx,
                                                    const boost::asio::ip::address &peer);

// The root password check of another peer than 127.0.0.1: the owner's work on the request pool,
// in the peer's turn (password_gate.hpp); a failure puts the peer in penalty, a pass makes it a
// known host. A check that the peer's next one replaced while it waited is refused unchecked,
// with the request pool's "try again".
boost::asio::awaitable<Outcome> check_password(ApiContext &ctx, const boost::asio::ip::address &peer,
                                               std::string password, platform::RequestGone gone);

} // namespace kestrom::api
