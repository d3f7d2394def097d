#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/select.hpp"
#include "common/spawn.hpp"
#include "miner_utils/config/pool_address.hpp"
#include "name_lookups.hpp"
#include "stratum/stream.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long an address has to itself before the next one is tried beside it.
constexpr std::chrono::milliseconds NEXT_ADDRESS_AFTER{250};
// Names whose starting address is kept; a pool list holds a few.
constexpr std::size_t REMEMBERED_NAMES = 64;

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

// By "host:port" of names with several addresses: the address the next connect starts from.
class StartAddresses {
public:
  // Where a connect to `key` starts: at the address remembered, or the first when it is none of
  // `endpoints`. The system's lookup sorts the same address first every time.
  std::size_t first(const std::string &key, const Endpoints &endpoints) {
    std::lock_guard lock(mutex_);
    const auto known = start_.find(key);
    if (known == start_.end()) {
      return 0;
    }
    const auto at = std::find(endpoints.begin(), endpoints.end(), known->second);
    return at == endpoints.end() ? 0 : static_cast<std::size_t>(at - endpoints.begin());
  }

  void remember(const std::string &key, const tcp::endpoint &start) {
    std::lock_guard lock(mutex_);
    set(key, start);
  }

  // From `from` on to `to`, unless another connect has moved the start meanwhile.
  void move_on(const std::string &key, const tcp::endpoint &from, const tcp::endpoint &to) {
    std::lock_guard lock(mutex_);
    const auto known = start_.find(key);
    if (known == start_.end() || known->second == from) {
      set(key, to);
    }
  }

private:
  void set(const std::string &key, const tcp::endpoint &start) {
    if (start_.size() >= REMEMBERED_NAMES && !start_.contains(key)) {
      start_.clear();
    }
    start_[key] = start;
  }

  std::mutex mutex_;
  std::map<std::string, tcp::endpoint> start_;
};

// A connection to one of a name's several addresses, and the address after it.
struct ChosenAddress {
  std::shared_ptr<StartAddresses> starts;
  std::string key;
  tcp::endpoint address;
  tcp::endpoint next;
};

class TcpStream final : public Stream {
public:
  TcpStream(tcp::socket socket, std::optional<ChosenAddress> chosen)
      : socket_(std::move(socket)), chosen_(std::move(chosen)) {}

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

  void ended_before_work() override {
    if (chosen_) {
      chosen_->starts->move_on(chosen_->key, chosen_->address, chosen_->next);
    }
  }

private:
  tcp::socket socket_;
  std::optional<ChosenAddress> chosen_;
};

// How the connect of one address ended; `attempt` counts from 0 in the order they started.
struct AttemptEnd {
  std::size_t attempt = 0;
  error_code error;
};

asio::awaitable<void> attempt(std::shared_ptr<tcp::socket> socket, tcp::endpoint endpoint, std::size_t number,
                              common::Sender<AttemptEnd> ended) {
  auto [ec] = co_await socket->async_connect(endpoint, use_tuple);
  if (!ec && connected_to_itself(*socket)) {
    // Nobody listens on a local port that the system then gave this socket as its own: the
    // socket met itself. It would hold the pool's port and hear its own requests.
    error_code ignored;
    socket->close(ignored);
    ec = asio::error::connection_refused;
  }
  (void)ended.try_send(AttemptEnd{number, ec});
}

// The sockets of one connect's attempts: those still trying when the connect ends (with a winner,
// or given up by its caller) are closed, which ends their attempts.
class Attempts {
public:
  Attempts() = default;
  Attempts(const Attempts &) = delete;
  Attempts &operator=(const Attempts &) = delete;
  ~Attempts() {
    for (auto &socket : sockets_) {
      error_code ignored;
      socket->close(ignored);
    }
  }

  std::shared_ptr<tcp::socket> add(const asio::any_io_executor &ex) {
    return sockets_.emplace_back(std::make_shared<tcp::socket>(ex));
  }
  // The socket of attempt `number`, which connected.
  [[nodiscard]] tcp::socket take(std::size_t number) { return std::move(*sockets_.at(number)); }

private:
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
};

enum class Next { Ended, Stagger };

class TcpConnector final : public Connector {
public:
  explicit TcpConnector(std::shared_ptr<Resolver> resolver)
      : lookups_(std::make_shared<detail::NameLookups>(std::move(resolver))) {}

  // An address that drops packets must not hold up the others: each starts NEXT_ADDRESS_AFTER
  // the one before (at once after a failure) while the earlier ones go on trying, and the first
  // that connects is kept.
  asio::awaitable<std::expected<std::unique_ptr<Stream>, error_code>> connect(std::string url) override {
    const auto target = split_url(url);
    if (!target) {
      co_return std::unexpected(target.error());
    }
    auto endpoints = co_await addresses(*target);
    if (!endpoints) {
      co_return std::unexpected(endpoints.error());
    }
    const std::size_t count = endpoints->size();
    if (count == 0) {
      co_return std::unexpected(make_error(AddressError::NoAddress));
    }
    const std::string key = fmt::format("{}:{}", target->host, target->port);
    const std::size_t first = starts_->first(key, *endpoints);
    const auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = common::channel<AttemptEnd>(count);
    Attempts attempts;
    std::size_t started = 0;
    std::size_t ended = 0;
    error_code last;
    while (ended < count) {
      if (started < count) {
        const std::size_t address = (first + started) % count;
        common::spawn(ex, {"stratum", "connect attempt"},
                      attempt(attempts.add(ex), (*endpoints)[address], started, tx));
        ++started;
        remember(key, *endpoints, (first + started) % count);
      }
      std::optional<AttemptEnd> end;
      if (started < count) {
        auto got = co_await common::select(common::on<Next::Ended>(common::recv(rx)),
                                           common::on<Next::Stagger>(common::after(NEXT_ADDRESS_AFTER)));
        if (got.is<Next::Stagger>()) {
          continue;
        }
        end = *got.get<Next::Ended>();
      } else {
        auto got = co_await rx.recv();
        end = *got;
      }
      ++ended;
      if (!end->error) {
        const std::size_t address = (first + end->attempt) % count;
        remember(key, *endpoints, address);
        std::optional<ChosenAddress> chosen;
        if (count > 1) {
          chosen = ChosenAddress{starts_, key, (*endpoints)[address], (*endpoints)[(address + 1) % count]};
        }
        co_return std::make_unique<TcpStream>(attempts.take(end->attempt), std::move(chosen));
      }
      last = end->error;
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

  // A connect to `key` starts at the address that connected last time, or after the last one
  // tried when none did.
  void remember(const std::string &key, const Endpoints &endpoints, std::size_t start) {
    if (endpoints.size() > 1) {
      starts_->remember(key, endpoints[start]);
    }
  }

  std::shared_ptr<detail::NameLookups> lookups_;
  // Shared with the streams, which move a name's start on when their connection gave no work.
  std::shared_ptr<StartAddresses> starts_ = std::make_shared<StartAddresses>();
};

} // namespace

std::shared_ptr<Connector> tcp_connector(std::shared_ptr<Resolver> resolver) {
  return std::make_shared<TcpConnector>(resolver ? std::move(resolver) : system_resolver());
}

} // namespace stratum
