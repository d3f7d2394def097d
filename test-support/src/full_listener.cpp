/*
 * Binds a listener with a backlog of 0, then fills its queue with one connection that is never
 * accepted.
 */
#include "test_support/full_listener.hpp"

namespace test_support {

namespace asio = boost::asio;
using asio::ip::tcp;

FullListener::FullListener(asio::io_context &io, asio::ip::address address) : acceptor_(io), filler_(io) {
  const tcp::endpoint endpoint(address, 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen(0);
  // A blocking connect: it returns once this connection holds the queue.
  filler_.connect(acceptor_.local_endpoint());
}

} // namespace test_support
