#pragma once
// The HTTP server of the API: a listener with SO_REUSEADDR and a backlog of 128, an accept loop
// that never ends on a client's error, and one task per connection serving HTTP/1.0 and
// HTTP/1.1 with persistent connections, or HTTP/2 when the connection opens with its preface
// (prior knowledge, no upgrade). Every request goes through `handle_request` with its
// own copy of the context; a request body that stalls for 60 s fails the request. At most
// `max_connections` are open at once: beyond that the one idle longest is closed for the new one.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrom/api/api_context.hpp"

namespace kestrom::api {

// A request body that sends nothing for this long fails its request.
inline constexpr std::chrono::seconds BODY_IDLE_LIMIT{60};

// Well below the board's 1024 open files, which the daemon's devices, logs and pools share.
inline constexpr std::size_t MAX_CONNECTIONS = 512;

// Binds `endpoint`; on failure the text "error binding to <address>: <error>".
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string>
bind_api_listener(const boost::asio::any_io_executor &executor, const boost::asio::ip::tcp::endpoint &endpoint);

// The accept loop; it owns the listener and the server's context.
boost::asio::awaitable<void> api_server_task(boost::asio::ip::tcp::acceptor listener, ApiContext ctx,
                                             std::size_t max_connections = MAX_CONNECTIONS);

} // namespace kestrom::api
