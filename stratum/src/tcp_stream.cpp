#include <charconv>
#include <cstdint>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "miner_utils/config/pool_address.hpp"
#include "name_lookups.hpp"
#include "stratum/stream.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The address errors that are no system error, with their own texts.
enum class AddressError { NoAddress = 1, InvalidAddress, InvalidPort, UnsupportedScheme };

class AddressCategory final : public boost::system::error_category {
public:
  [[nodiscard]] const char *name() const noexcept override { return "stratum::address"; }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<AddressError>(value)) {
    case AddressError::NoAddress: return "could not resolve to any address";
    case AddressError::InvalidAddress: return "invalid socket address";
    case AddressError::InvalidPort: return "invalid port value";
    case AddressError::UnsupportedScheme: return "unsupported scheme";
    }
    return "address error";
  }
};

error_code make_error(AddressError e) {
  static const AddressCategory category;
  return {static_cast<int>(e), category};
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" or "[v6 address]:port", maybe behind "stratum+tcp://".
std::expected<HostPort, error_code> split_url(std::string_view pool) {
  const auto address = miner_utils::config::pool_host_port(pool);
  if (!address) {
    return std::unexpected(make_error(AddressError::UnsupportedScheme));
  }
  const std::string_view url = *address;
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(make_error(AddressError::InvalidAddress));
  }
  std::string_view host = url.substr(0, colon);
  const std::string_view port = url.substr(colon + 1);
  std::uint16_t number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return std::unexpected(make_error(AddressError::InvalidPort));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host would be looked up as the local host.
  if (host.empty() || miner_utils::config::host_name_too_long(host)) {
    return std::unexpected(make_error(AddressError::InvalidAddress));
  }
  return HostPort{std::string(host), number};
}

bool connected_to_itself(const tcp::socket &socket) {
  error_code local_ec;
  error_code remote_ec;
  const auto local = socket.local_endpoint(local_ec);
  const auto remote = socket.remote_endpoint(remote_ec);
  return !local_ec && !remote_ec && local == remote;
}

class TcpStream final : public Stream {
public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    const auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
    if (ec) {
      co_return std::unexpected(ec);
    }
    co_return n;
  }

  asio::awaitable<IoResult> write(std::string_view bytes) override {
    const auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) {
      co_return std::unexpected(ec);
    }
    co_return n;
  }

  void close() override {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

private:
  tcp::socket socket_;
};

class TcpConnector final : public Connector {
public:
  explicit TcpConnector(std::shared_ptr<Resolver> resolver)
      : lookups_(std::make_shared<detail::NameLookups>(std::move(resolver))) {}

  asio::awaitable<std::expected<std::unique_ptr<Stream>, error_code>> connect(std::string url) override {
    const auto target = split_url(url);
    if (!target) {
      co_return std::unexpected(target.error());
    }
    auto endpoints = co_await addresses(*target);
    if (!endpoints) {
      co_return std::unexpected(endpoints.error());
    }
    const auto ex = co_await asio::this_coro::executor;
    error_code last = make_error(AddressError::NoAddress);
    for (const auto &endpoint : *endpoints) {
      tcp::socket socket(ex);
      auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
      if (!ec && connected_to_itself(socket)) {
        // Nobody listens on a local port that the system then gave this socket as its own: the
        // socket met itself. It would hold the pool's port and hear its own requests.
        error_code ignored;
        socket.close(ignored);
        ec = asio::error::connection_refused;
      }
      if (!ec) {
        co_return std::make_unique<TcpStream>(std::move(socket));
      }
      last = ec;
      if (ec == asio::error::operation_aborted) {
        break;
      }
    }
    co_return std::unexpected(last);
  }

private:
  // A numeric address is the endpoint itself: only names are looked up.
  asio::awaitable<std::expected<Endpoints, error_code>> addresses(const HostPort &target) {
    error_code not_numeric;
    const auto address = asio::ip::make_address(target.host, not_numeric);
    if (!not_numeric) {
      co_return Endpoints{tcp::endpoint(address, target.port)};
    }
    co_return co_await lookups_->resolve(target.host, target.port);
  }

  std::shared_ptr<detail::NameLookups> lookups_;
};

} // namespace

std::shared_ptr<Connector> tcp_connector(std::shared_ptr<Resolver> resolver) {
  return std::make_shared<TcpConnector>(resolver ? std::move(resolver) : system_resolver());
}

} // namespace stratum
