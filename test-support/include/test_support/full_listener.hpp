#pragma once
// A loopback listener whose accept queue is full: the system drops every SYN sent to it, as a host
// behind a firewall that drops packets does, so a connect to it waits until it is given up.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace test_support {

class FullListener {
public:
  // On `address`, at a port the system picks.
  explicit FullListener(boost::asio::io_context &io,
                        boost::asio::ip::address address = boost::asio::ip::address_v4::loopback());

  [[nodiscard]] boost::asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

private:
  boost::asio::ip::tcp::acceptor acceptor_;
  // The one connection a backlog of 0 takes, never accepted.
  boost::asio::ip::tcp::socket filler_;
};

} // namespace test_support
