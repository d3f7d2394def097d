#include <array>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stratum/stream.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

template <typename T> T run(asio::io_context &io, asio::awaitable<T> task) {
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  while (!result) {
    io.restart(); // run_one() stops the context whenever it runs out of work
    io.run_one();
  }
  return std::move(*result);
}

std::string connect_error(asio::io_context &io, std::string url) {
  auto connected = run(io, tcp_connector()->connect(std::move(url)));
  return connected ? "connected" : connected.error().message();
}

TEST(TcpStream, TalksToALoopbackPool) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string received;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        asio::streambuf buffer;
        co_await asio::async_read_until(peer, buffer, '\n', asio::use_awaitable);
        received.assign(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        co_await asio::async_write(peer, asio::buffer(std::string_view("{\"id\":1}\n")), asio::use_awaitable);
      },
      asio::detached);

  auto stream = run(io, tcp_connector()->connect(fmt::format("localhost:{}", port)));
  ASSERT_TRUE(stream) << stream.error().message();
  const auto written = run(io, (*stream)->write("{\"method\":\"x\"}\n"));
  EXPECT_EQ(written, 15U);
  std::array<char, 64> chunk{};
  std::string reply;
  while (reply.find('\n') == std::string::npos) {
    const auto read = run(io, (*stream)->read_some(chunk));
    ASSERT_TRUE(read) << read.error().message();
    reply.append(chunk.data(), *read);
  }
  EXPECT_EQ(received, "{\"method\":\"x\"}\n");
  EXPECT_EQ(reply, "{\"id\":1}\n");
  // The pool has gone: the end of the stream.
  const auto end = run(io, (*stream)->read_some(chunk));
  EXPECT_EQ(end, std::unexpected(asio::error::eof));
  (*stream)->close();
  EXPECT_FALSE(run(io, (*stream)->write("x")));
}

TEST(TcpStream, ConnectFailures) {
  asio::io_context io;
  tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(connect_error(io, fmt::format("127.0.0.1:{}", port)), "Connection refused");
  EXPECT_EQ(connect_error(io, "127.0.0.1"), "invalid socket address");
  EXPECT_EQ(connect_error(io, "127.0.0.1:99999"), "invalid port value");
  EXPECT_EQ(connect_error(io, "127.0.0.1:"), "invalid port value");
  EXPECT_EQ(connect_error(io, ""), "invalid socket address");
}

} // namespace
} // namespace stratum
