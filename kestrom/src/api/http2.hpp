#pragma once
// HTTP/2 with prior knowledge on an accepted connection whose first bytes were the connection
// preface: nghttp2's session fed from the socket, every request stream answered by
// `handle_request` as a task of its own.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrom/api/api_context.hpp"

namespace kestrom::api {

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves until the peer closes or the protocol fails; `received` holds the bytes already read,
// the preface first.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string received,
                                         boost::asio::ip::address peer, ApiContext ctx);

} // namespace kestrom::api
