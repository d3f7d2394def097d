#pragma once
// The HTTP server of the API: a listener with SO_REUSEADDR and a backlog as long as the table of
// connections, an accept loop that never ends on a client's error, and one task per connection
// serving HTTP/1.0 and HTTP/1.1 with persistent connections, or HTTP/2 when the connection opens
// with its preface (prior knowledge, no upgrade). Every request goes through `handle_request`
// with the server's one context, which no request changes. A request must arrive whole within
// its time limit, headers and body, and a body that stalls for `body_idle` fails its request; an
// idle connection waits for its next request without limit. At most `connections` are open at
// once, at most `connections_per_peer` of one stranger's address: beyond that a stranger's
// connection is closed for the new one, the slowest of the peer holding the most, and never one
// from 127.0.0.1 (connection_table.hpp). Requests being answered are counted per stranger's
// address and for all strangers together, and so are the bytes of the replies they hold until
// the peer takes them, in both protocols, beside a small send buffer for each stranger's socket.
// An answer ends with its connection: when the connection ends or, its request in whole, the peer
// hangs up. The peer's end of stream only ends its requests: the answers under way are written,
// then the connection closes. A connection whose peer does not take what is written to it is not
// read further. A POST's route, once started, still runs to its end.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/free_memory.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"

namespace kestrom::api {

struct ServerLimits {
  // Well below the board's 1024 open files, which the daemon's devices, logs and pools share.
  std::size_t connections = 512;
  // Of one address other than 127.0.0.1, which always finds room.
  std::size_t connections_per_peer = 64;
  // Requests being answered at once for all addresses other than 127.0.0.1 together, and for one
  // of them across its connections: past them a request is refused before its work starts
  // (HTTP/1 with 503 and a close, HTTP/2 with REFUSED_STREAM); an address with no answer running
  // is not refused for the first.
  std::size_t answers = 128;
  std::size_t answers_per_peer = 16;
  // JSON request body bytes held by the answers of one such address; past it a body fails its
  // request.
  std::size_t body_bytes_per_peer = 256 * 1024;
  // Reply bytes such an address's answers hold until the peer takes them (an HTTP/2 reply waits
  // for its window, an HTTP/1 reply for the peer to read it), and all of them together: past
  // either its requests are refused, and a reply that does not fit is not kept (HTTP/1 with 503
  // and a close, HTTP/2 with its stream reset). An address holding no reply yet may go past its
  // own budget, never past the one of all together; a host that has passed a password check is
  // counted in its own alone.
  std::size_t reply_bytes_per_peer = 2 * 1024 * 1024;
  std::size_t reply_bytes = 16 * 1024 * 1024;
  // The kernel's send buffer asked for such an address's sockets (the kernel doubles it for its
  // own bookkeeping): what a peer that does not read leaves in the kernel beside its budget.
  std::size_t stranger_send_buffer = 16 * 1024;
  // A request body that sends nothing for this long fails its request.
  std::chrono::milliseconds body_idle = std::chrono::seconds(60);
  // From a request's first byte to its last: headers and a JSON body.
  std::chrono::milliseconds request = std::chrono::seconds(60);
  // The same for a form upload, which carries a system update archive.
  std::chrono::milliseconds upload = std::chrono::minutes(10);
  // Connections open at once that make a burst. Once a burst has gone (an eighth of it still
  // open) `after_burst` runs on the request pool: it gives back the heap pages that the
  // connections' short-lived memory left behind.
  std::size_t burst = 64;
  std::function<void()> after_burst = common::release_free_memory;
};

// How long `request` may take to arrive, from its first byte to its last.
[[nodiscard]] std::chrono::milliseconds arrival_limit(const ServerLimits &limits, const HttpRequest &request);

// Binds `endpoint`; on failure the text "error binding to <address>: <error>". A burst of
// connects beyond the backlog loses its SYNs, which the clients send again only a second later.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, std::string>
bind_api_listener(const boost::asio::any_io_executor &executor, const boost::asio::ip::tcp::endpoint &endpoint,
                  std::size_t backlog = ServerLimits{}.connections);

// The accept loop; it owns the listener and the server's context.
boost::asio::awaitable<void> api_server_task(boost::asio::ip::tcp::acceptor listener, ApiContext ctx,
                                             ServerLimits limits = {});

} // namespace kestrom::api
