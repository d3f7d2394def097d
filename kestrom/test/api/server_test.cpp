// The server over real sockets on 127.0.0.1, on a port the system picks.

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

} // namespace
} // namespace kestrom::api::test
