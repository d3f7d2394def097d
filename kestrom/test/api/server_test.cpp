// The server over real sockets on 127.0.0.1, on a port the system picks.

#include <algorithm>
#include <array>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "kestrom/api/server.hpp"

namespace kestrom::api::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Response = http::response<http::string_body>;

// One client connection, from `source` (127.0.0.2 is no local peer).
class Client {
public:
  explicit Client(asio::io_context &io) : stream_(io) {}

  asio::awaitable<void> connect(std::uint16_t port, std::string_view source = "127.0.0.1") {
    auto &socket = stream_.socket();
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  }

  asio::awaitable<Response> exchange(std::string raw) {
    co_await asio::async_write(stream_, asio::buffer(raw), asio::use_awaitable);
    Response response;
    co_await http::async_read(stream_, buffer_, response, asio::use_awaitable);
    co_return response;
  }

  asio::awaitable<void> send(std::string raw) {
    co_await asio::async_write(stream_, asio::buffer(raw), asio::use_awaitable);
  }

  // True when the server closed the connection.
  asio::awaitable<bool> closed() {
    char byte = 0;
    auto [ec, n] =
        co_await stream_.socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof;
  }

private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

class ServerTest : public ApiFixture {
protected:
  ServerTest() {
    auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener->local_endpoint().port();
    runner.spawn("api server", api_server_task(std::move(*listener), ctx));
  }
  std::uint16_t port = 0;
};

std::string get_request(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: miner\r\n{}\r\n", path, extra);
}

TEST_F(ServerTest, KeepAliveServesTwoRequestsOnOneConnection) {
  runner.run([this]() -> asio::awaitable<void> {
    Client client(runner.io());
    co_await client.connect(port);
    auto first = co_await client.exchange(get_request("/debug"));
    EXPECT_EQ(first.result(), http::status::ok);
    EXPECT_EQ(first.body(), "{\"DisableMasks\":[]}\n");
    EXPECT_EQ(first[http::field::content_type], "application/json");
    EXPECT_EQ(first[http::field::access_control_allow_origin], "*");
    EXPECT_EQ(first[http::field::access_control_allow_headers], "Content-Type");
    auto second = co_await client.exchange(get_request("/Nowhere?x=1"));
    EXPECT_EQ(second.body(), failed("/Nowhere"));
    auto put = co_await client.exchange("PUT /summary HTTP/1.1\r\nHost: m\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(put.result(), http::status::ok);
    EXPECT_EQ(put.body(), failed("PUT"));
    auto gzip = co_await client.exchange(get_request("/debug", "Accept-Encoding: gzip, deflate\r\n"));
    EXPECT_EQ(gzip[http::field::content_encoding], "gzip");
    EXPECT_EQ(gzip.body().substr(0, 3), "\x1f\x8b\x08");
    auto plain = co_await client.exchange(get_request("/debug", "Accept-Encoding: deflate, gzip\r\n"));
    EXPECT_EQ(plain.count(http::field::content_encoding), 0U);
  }());
}

TEST_F(ServerTest, Http10KeepsTheConnectionOnlyWhenAsked) {
  runner.run([this]() -> asio::awaitable<void> {
    Client client(runner.io());
    co_await client.connect(port);
    auto kept = co_await client.exchange("GET /debug HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(kept.body(), "{\"DisableMasks\":[]}\n");
    auto last = co_await client.exchange("GET /debug HTTP/1.0\r\n\r\n");
    EXPECT_EQ(last.version(), 10U);
    EXPECT_TRUE(co_await client.closed());
  }());
}

TEST_F(ServerTest, RemotePostsNeedTheRootPassword) {
  runner.run([this]() -> asio::awaitable<void> {
    Client remote(runner.io());
    co_await remote.connect(port, "127.0.0.2");
    const std::string body = R"({"param":null,"password":"wrong"})";
    auto refused = co_await remote.exchange(
        fmt::format("POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    EXPECT_EQ(refused.body(), failed("Authentication failed"));
    Client local(runner.io());
    co_await local.connect(port);
    auto accepted = co_await local.exchange(
        fmt::format("POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    EXPECT_EQ(accepted.body(), OK);
  }());
}

TEST_F(ServerTest, UploadOverTheConnection) {
  std::vector<std::string> started;
  ctx.run_system_update = [&started](ApiContext, SystemUpdateJob job) -> asio::awaitable<Outcome> {
    started.push_back(job.archive);
    co_return Outcome{};
  };
  // The server holds its own copy of the context: serve again with the update task set.
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto upload_port = listener->local_endpoint().port();
  runner.spawn("api server", api_server_task(std::move(*listener), ctx));
  std::filesystem::create_directories(platform::path("/tmp"));
  const std::string archive(300000, 'a');
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nsecret\r\n"
                           "--B\r\nContent-Disposition: form-data; name=\"update.zip\"; filename=\"u.zip\"\r\n\r\n" +
                           archive + "\r\n--B--\r\n";
  runner.run([&]() -> asio::awaitable<void> {
    Client client(runner.io());
    co_await client.connect(upload_port, "127.0.0.2");
    auto reply = co_await client.exchange(
        fmt::format("POST /systemupdate HTTP/1.1\r\nHost: m\r\nContent-Type: multipart/form-data; boundary=B\r\n"
                    "Content-Length: {}\r\n\r\n{}",
                    body.size(), body));
    EXPECT_EQ(reply.body(), OK);
  }());
  EXPECT_EQ(started.size(), 1U);
  EXPECT_EQ(std::filesystem::file_size(platform::path("/tmp/update.zip")), archive.size());
}

TEST_F(ServerTest, IdleConnectionsMakeRoomForNewOnes) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of two connections", api_server_task(std::move(*listener), ctx, 2));
  runner.run([this, small]() -> asio::awaitable<void> {
    const std::string debug = "{\"DisableMasks\":[]}\n";
    // A client that never finishes its header, then one that has had its answer.
    Client slow(runner.io());
    co_await slow.connect(small);
    co_await slow.send("GET /debug HTTP/1.1\r\nHost: m");
    Client answered(runner.io());
    co_await answered.connect(small);
    const auto first = co_await answered.exchange(get_request("/debug"));
    EXPECT_EQ(first.body(), debug);
    // A third: the slow one, idle longest, makes room.
    Client third(runner.io());
    co_await third.connect(small);
    const auto reply = co_await third.exchange(get_request("/debug"));
    EXPECT_EQ(reply.body(), debug);
    const bool slow_closed = co_await slow.closed();
    EXPECT_TRUE(slow_closed);
    const auto again = co_await answered.exchange(get_request("/debug"));
    EXPECT_EQ(again.body(), debug);
  }());
}

TEST_F(ServerTest, ABoundPortIsABindError) {
  const auto again =
      bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), fmt::format("error binding to 127.0.0.1:{}: Address already in use (os error 98)", port));
}

TEST_F(ServerTest, Http2WithPriorKnowledgeGivesTheSameReplies) {
  const auto real = platform_linux::system_commands();
  const auto url = fmt::format("http://127.0.0.1:{}", port);
  auto curl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-s", "--http2-prior-knowledge", "-w", "\n%{http_version}"});
    auto done = std::async(std::launch::async, [real, args] { return real->run({"curl", args, ""}); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      runner.run_for(std::chrono::milliseconds(5));
    }
    return done.get()->out;
  };
  EXPECT_EQ(curl({url + "/DEBUG"}), "{\"DisableMasks\":[]}\n\n2");
  EXPECT_EQ(curl({url + "/capabilities"}), get("/capabilities") + "\n2");
  EXPECT_EQ(curl({"--compressed", url + "/debug"}), "{\"DisableMasks\":[]}\n\n2");
  EXPECT_EQ(curl({"-X", "PUT", url + "/x"}), failed("PUT") + "\n2");
  const std::string wrong = R"({"param":null,"password":"wrong"})";
  EXPECT_EQ(curl({"--interface", "127.0.0.2", "-d", wrong, url + "/authenticate"}),
            failed("Authentication failed") + "\n2");
  EXPECT_EQ(curl({"-d", wrong, url + "/authenticate"}), OK + "\n2");
}

// One HTTP/2 frame as the server sent it, and the number of the read that completed it.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  int read;
};

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>(stream >> shift);
  }
  return frame + std::string(payload);
}

TEST_F(ServerTest, Http2RepliesLeaveInOneWrite) {
  // Nagle stays on: a reply whose headers and data were written apart would wait for the
  // client's delayed acknowledgement, some 40 ms a request.
  constexpr std::uint8_t HEADERS = 1;
  constexpr std::uint8_t DATA = 0;
  constexpr std::uint8_t END_STREAM = 1;
  runner.run([this]() -> asio::awaitable<void> {
    tcp::socket socket(runner.io());
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    const std::string hello = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(4, 0, 0, "");
    co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
    std::string received;
    std::vector<Frame> frames;
    int reads = 0;
    for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
      // GET http://m/debug: two entries of the static table and two literals.
      const std::string request = http2_frame(HEADERS, 0x5, stream, "\x82\x86\x41\x01m\x44\x06/debug");
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      const auto ended = [&] {
        return std::ranges::any_of(frames, [stream](const Frame &f) {
          return f.type == DATA && f.stream == stream && (f.flags & END_STREAM) != 0;
        });
      };
      while (!ended()) {
        std::array<char, 65536> buffer{};
        const auto n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        received.append(buffer.data(), n);
        ++reads;
        while (received.size() >= 9) {
          const auto length = (std::size_t{static_cast<std::uint8_t>(received[0])} << 16) |
                              (std::size_t{static_cast<std::uint8_t>(received[1])} << 8) |
                              static_cast<std::uint8_t>(received[2]);
          if (received.size() < 9 + length) {
            break;
          }
          std::uint32_t id = 0;
          for (int i = 5; i < 9; ++i) {
            id = (id << 8) | static_cast<std::uint8_t>(received[i]);
          }
          frames.push_back(
              {static_cast<std::uint8_t>(received[3]), static_cast<std::uint8_t>(received[4]), id & 0x7FFFFFFF, reads});
          received.erase(0, 9 + length);
        }
      }
      const auto of_stream = [&](std::uint8_t type) {
        return std::ranges::find_if(frames, [&](const Frame &f) { return f.type == type && f.stream == stream; });
      };
      if (of_stream(HEADERS) == frames.end()) {
        ADD_FAILURE() << "no headers on stream " << stream;
        co_return;
      }
      EXPECT_EQ(of_stream(HEADERS)->read, of_stream(DATA)->read) << "stream " << stream;
    }
  }());
}

} // namespace
} // namespace kestrom::api::test
