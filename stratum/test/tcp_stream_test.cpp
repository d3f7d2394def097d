#include <array>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "stratum/stream.hpp"
#include "test_support/full_listener.hpp"
#include "test_support/runner.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::string connect_error(test_support::Runner &runner, std::string url,
                          std::shared_ptr<Connector> connector = tcp_connector()) {
  auto connected = runner.run(connector->connect(std::move(url)));
  return connected ? "connected" : connected.error().message();
}

TEST(TcpStream, TalksToALoopbackPool) {
  test_support::Runner runner;
  auto &io = runner.io();
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string received;
  runner.spawn("pool", [&]() -> asio::awaitable<void> {
    auto peer = co_await acceptor.async_accept(asio::use_awaitable);
    asio::streambuf buffer;
    co_await asio::async_read_until(peer, buffer, '\n', asio::use_awaitable);
    received.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    co_await asio::async_write(peer, asio::buffer(std::string_view("{\"id\":1}\n")), asio::use_awaitable);
  });

  auto stream = runner.run(tcp_connector()->connect(fmt::format("localhost:{}", port)));
  ASSERT_TRUE(stream) << stream.error().message();
  const auto written = runner.run((*stream)->write("{\"method\":\"x\"}\n"));
  EXPECT_EQ(written, 15U);
  std::array<char, 64> chunk{};
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    const auto read = runner.run((*stream)->read_some(chunk));
    ASSERT_TRUE(read) << read.error().message();
    reply.append(chunk.data(), *read);
  }
  EXPECT_EQ(received, "{\"method\":\"x\"}\n");
  EXPECT_EQ(reply, "{\"id\":1}\n");
  // The pool has gone: the end of the stream.
  const auto end = runner.run((*stream)->read_some(chunk));
  EXPECT_EQ(end, std::unexpected(asio::error::eof));
  (*stream)->close();
  EXPECT_FALSE(runner.run((*stream)->write("x")));
}

TEST(TcpStream, ConnectFailures) {
  test_support::Runner runner;
  auto &io = runner.io();
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(connect_error(runner, fmt::format("127.0.0.1:{}", port)), "Connection refused");
  EXPECT_EQ(connect_error(runner, "127.0.0.1"), "invalid socket address");
  EXPECT_EQ(connect_error(runner, "127.0.0.1:99999"), "invalid port value");
  EXPECT_EQ(connect_error(runner, "127.0.0.1:"), "invalid port value");
  EXPECT_EQ(connect_error(runner, ""), "invalid socket address");
}

// Answers every name with the loopback address after `wait` on the one clock, counting lookups.
struct CountingResolver final : Resolver {
  explicit CountingResolver(std::chrono::milliseconds wait) : wait(wait) {}
  asio::awaitable<std::expected<Endpoints, boost::system::error_code>> resolve(std::string host,
                                                                               std::uint16_t port) override {
    ++started;
    hosts.push_back(host);
    common::Timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Endpoints{tcp::endpoint(asio::ip::address_v4::loopback(), port)};
  }
  std::chrono::milliseconds wait;
  int started = 0;
  std::vector<std::string> hosts;
};

// An address is never looked up; connects to a name whose lookup runs wait for that lookup.
TEST(TcpStream, AddressesAreNotLookedUpAndANameOnlyOnceAtATime) {
  test_support::Runner runner;
  tcp::acceptor acceptor(runner.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  auto resolver = std::make_shared<CountingResolver>(100ms);
  const auto connector = tcp_connector(resolver);
  EXPECT_TRUE(runner.run(connector->connect(fmt::format("127.0.0.1:{}", port))));
  EXPECT_TRUE(runner.run(connector->connect(fmt::format("[::ffff:127.0.0.1]:{}", port))));
  EXPECT_EQ(resolver->started, 0);

  int connected = 0;
  for (int i = 0; i < 3; ++i) {
    runner.spawn("connect", [&]() -> asio::awaitable<void> {
      const auto stream = co_await connector->connect(fmt::format("pool.test:{}", port));
      connected += stream ? 1 : 0;
    });
  }
  ASSERT_TRUE(runner.run_until([&] { return connected == 3; }));
  EXPECT_EQ(resolver->started, 1);
  EXPECT_TRUE(runner.run(connector->connect(fmt::format("pool.test:{}", port))));
  EXPECT_EQ(resolver->hosts, (std::vector<std::string>{"pool.test", "pool.test"}));

  // No host, or a host no name can be: nothing to look up (an empty name is the local host).
  EXPECT_EQ(connect_error(runner, fmt::format("[]:{}", port), connector), "invalid socket address");
  EXPECT_EQ(connect_error(runner, fmt::format("{}:{}", std::string(254, 'h'), port), connector),
            "invalid socket address");
  EXPECT_EQ(resolver->started, 2);
}

// Answers every name with the same endpoints, in order, whatever the port asked for.
struct ListResolver final : Resolver {
  explicit ListResolver(Endpoints endpoints) : endpoints(std::move(endpoints)) {}
  asio::awaitable<std::expected<Endpoints, boost::system::error_code>> resolve(std::string, std::uint16_t) override {
    co_return endpoints;
  }
  Endpoints endpoints;
};

// A name's first address drops every SYN: its second is tried beside it a quarter second later,
// and the next connect starts from the address that connected. An address that refuses gives way
// at once.
TEST(TcpStream, AnAddressThatDropsPacketsHoldsUpNoOther) {
  const common::ManualClock clock;
  test_support::Runner runner;
  const test_support::FullListener dropping(runner.io());
  tcp::acceptor live(runner.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor closed(runner.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto refusing = closed.local_endpoint();
  closed.close();
  const auto connector =
      tcp_connector(std::make_shared<ListResolver>(Endpoints{dropping.endpoint(), live.local_endpoint()}));
  std::optional<std::expected<std::unique_ptr<Stream>, boost::system::error_code>> first;
  runner.spawn("connect", [&]() -> asio::awaitable<void> { first = co_await connector->connect("pool.test:1"); });
  runner.run_until([] { return false; }, 100ms);
  EXPECT_FALSE(first.has_value());
  clock.advance(250ms);
  ASSERT_TRUE(runner.run_until([&] { return first.has_value(); }));
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_TRUE(runner.run(connector->connect("pool.test:1")).has_value());

  const auto other = tcp_connector(std::make_shared<ListResolver>(Endpoints{refusing, live.local_endpoint()}));
  EXPECT_EQ(connect_error(runner, "pool.test:1", other), "connected");
  const auto none = tcp_connector(std::make_shared<ListResolver>(Endpoints{}));
  EXPECT_EQ(connect_error(runner, "pool.test:1", none), "could not resolve to any address");
}

// Accepts every connection and keeps it, counting them.
struct CountingPool {
  explicit CountingPool(test_support::Runner &runner)
      : acceptor(runner.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    runner.spawn("pool", [this]() -> asio::awaitable<void> {
      while (true) {
        auto [ec, peer] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
          co_return;
        }
        peers.push_back(std::move(peer));
      }
    });
  }
  CountingPool(const CountingPool &) = delete; // its accept loop holds it
  CountingPool &operator=(const CountingPool &) = delete;

  tcp::acceptor acceptor;
  std::vector<tcp::socket> peers;
};

// A connection to a name's address that ended before the pool sent work (a front end that takes
// it and closes it) moves the name's next connect on to the next address, wrapping around; one
// of an address the start has already moved from moves nothing.
TEST(TcpStream, AConnectionEndedBeforeWorkMovesTheNamesNextConnectOn) {
  test_support::Runner runner;
  std::array<CountingPool, 3> pools{CountingPool(runner), CountingPool(runner), CountingPool(runner)};
  Endpoints endpoints;
  for (const auto &pool : pools) {
    endpoints.push_back(pool.acceptor.local_endpoint());
  }
  const auto connector = tcp_connector(std::make_shared<ListResolver>(endpoints));
  std::vector<std::unique_ptr<Stream>> streams;
  const auto held = [&] {
    return std::array<std::size_t, 3>{pools[0].peers.size(), pools[1].peers.size(), pools[2].peers.size()};
  };
  // Connects to the name; how many connections each address then holds.
  const auto connect = [&] {
    auto stream = runner.run(connector->connect("pool.test:1"));
    EXPECT_TRUE(stream) << stream.error().message();
    if (stream) {
      streams.push_back(std::move(*stream));
    }
    const auto total = streams.size();
    EXPECT_TRUE(runner.run_until([&] {
      const auto now = held();
      return now[0] + now[1] + now[2] == total;
    }));
    return held();
  };
  using Held = std::array<std::size_t, 3>;
  EXPECT_EQ(connect(), (Held{1, 0, 0}));
  EXPECT_EQ(connect(), (Held{2, 0, 0})); // the address that connected
  streams[1]->ended_before_work();
  EXPECT_EQ(connect(), (Held{2, 1, 0}));
  streams[2]->ended_before_work();
  streams[0]->ended_before_work(); // the start has moved on from its address already
  EXPECT_EQ(connect(), (Held{2, 1, 1}));
  streams[3]->ended_before_work();
  EXPECT_EQ(connect(), (Held{3, 1, 1}));
}

// The URL form of an entry connects like host:port; a scheme the client does not speak never
// reaches the network.
TEST(TcpStream, PoolEntryWritings) {
  test_support::Runner runner;
  tcp::acceptor acceptor(runner.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  struct Case {
    std::string format;
    std::string outcome;
  };
  for (const auto &[format, outcome] : {
           Case{"stratum+tcp://127.0.0.1:{}", "connected"},
           Case{"Stratum+TCP://127.0.0.1:{}/", "connected"},
           Case{"127.0.0.1:{}/", "connected"},
           Case{"stratum+ssl://127.0.0.1:{}", "unsupported scheme"},
           Case{"stratum2+tcp://127.0.0.1:{}", "unsupported scheme"},
           Case{"http://127.0.0.1:{}", "unsupported scheme"},
           Case{"stratum+tcp://127.0.0.1", "invalid socket address"},
       }) {
    const auto url = fmt::format(fmt::runtime(format), port);
    EXPECT_EQ(connect_error(runner, url), outcome) << url;
  }
}

// With one local port left to the system, a connect to that port where nobody listens gets it
// as its own port too and meets itself. That is no pool: it is refused like the closed port.
TEST(TcpStream, AConnectionToItselfIsRefused) {
  constexpr std::uint16_t PORT = 40000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A network namespace of its own, with loopback up and the one port.
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::snprintf(lo.ifr_name, IFNAMSIZ, "lo");
    lo.ifr_flags = IFF_UP;
    if (fd < 0 || ::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) {
      ::_exit(3);
    }
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << PORT << " " << PORT << "\n";
    test_support::Runner runner;
    const auto error = connect_error(runner, fmt::format("127.0.0.1:{}", PORT));
    ::_exit(error == "Connection refused" ? 0 : error == "connected" ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "no network namespace of its own";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: connected to itself, 2: another error";
}

} // namespace
} // namespace stratum
