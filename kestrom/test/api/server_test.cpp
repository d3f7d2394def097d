// The server over real sockets on 127.0.0.1, on a port the system picks.

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "api_fixture.hpp"
#include "common/clock.hpp"
#include "common/os_error.hpp"
#include "common/spawn.hpp"
#include "http2.hpp"
#include "kestrom/api/get_routes.hpp"
#include "kestrom/api/server.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "sim/slow_flash.hpp"

namespace kestrom::api::test {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Response = http::response<http::string_body>;

// One client connection, from `source` (127.0.0.2 is no local peer).
class Client {
public:
  explicit Client(asio::io_context &io) : stream_(io) {}

  // A `receive_buffer` other than 0 is the socket's receive buffer, for a client that reads slowly.
  asio::awaitable<void> connect(std::uint16_t port, std::string_view source = "127.0.0.1", int receive_buffer = 0) {
    auto &socket = stream_.socket();
    socket.open(tcp::v4());
    if (receive_buffer != 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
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

  // Sends `raw` and reads its reply's headers, leaving the rest of the reply to `finish`.
  asio::awaitable<http::status> begin(std::string raw) {
    co_await send(std::move(raw));
    begun_.emplace();
    begun_->body_limit(boost::none);
    co_await http::async_read_header(stream_, buffer_, *begun_, asio::use_awaitable);
    co_return begun_->get().result();
  }
  // The rest of the reply `begin` read the headers of.
  asio::awaitable<Response> finish() {
    co_await http::async_read(stream_, buffer_, *begun_, asio::use_awaitable);
    co_return begun_->release();
  }

  // Sends one byte every 50 ms until `stop` is set or the connection fails; then sets `ended`.
  asio::awaitable<void> trickle(const bool &stop, bool &ended) {
    common::Timer pause(stream_.get_executor());
    while (!stop) {
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(" ", 1), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    ended = true;
  }

  // Sends `raw`, then reads what comes back until the text ends with `end` or the connection
  // ends.
  asio::awaitable<std::string> raw_exchange(std::string raw, std::string_view end) {
    co_await send(std::move(raw));
    co_return co_await receive(end);
  }

  // What comes back until the text ends with `end` (when given) or the connection ends.
  asio::awaitable<std::string> receive(std::string_view end = {}) {
    std::string got;
    while (end.empty() || !got.ends_with(end)) {
      std::array<char, 4096> bytes{};
      auto [ec, n] =
          co_await stream_.socket().async_read_some(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      got.append(bytes.data(), n);
    }
    co_return got;
  }

  // Sends nothing more: the server sees the end of the stream.
  void shutdown_send() { stream_.socket().shutdown(tcp::socket::shutdown_send); }

  // Sends `raw` and then nothing more, before the server can read any of it: the server reads
  // the request and the end of the stream together.
  void send_and_stop(std::string_view raw) {
    asio::write(stream_.socket(), asio::buffer(raw));
    shutdown_send();
  }

  // Goes at once: the server sees a reset.
  void reset() {
    stream_.socket().set_option(asio::socket_base::linger(true, 0));
    stream_.socket().close();
  }

  // True when the server closed the connection.
  asio::awaitable<bool> closed() {
    char byte = 0;
    auto [ec, n] =
        co_await stream_.socket().async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::string_body>> begun_;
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

// A HEAD reply is headers alone, so the next reply on the connection is read as sent; a request
// the parser refuses is told so before the connection closes.
TEST_F(ServerTest, HeadRepliesHaveNoBodyAndBrokenRequestsAreRefused) {
  runner.run([this]() -> asio::awaitable<void> {
    const std::string debug = "{\"DisableMasks\":[]}\n";
    Client client(runner.io());
    co_await client.connect(port);
    const auto both =
        co_await client.raw_exchange("HEAD /debug HTTP/1.1\r\nHost: m\r\n\r\n" + get_request("/debug"), debug);
    const auto second = both.find("HTTP/1.1 200 OK", 1);
    EXPECT_NE(second, std::string::npos) << both;
    const auto head = both.substr(0, second);
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << both;
    EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", failed("HEAD").size())), std::string::npos) << both;
    EXPECT_TRUE(both.ends_with("\r\n\r\n" + debug)) << both;

    for (const std::string broken : {"GET /debug HTTP/1.1\r\nNo colon here\r\n\r\n", "\x01\x02 / HTTP/1.1\r\n\r\n",
                                     "GET /debug HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
      Client refused(runner.io());
      co_await refused.connect(port);
      const auto reply = co_await refused.raw_exchange(broken, "\r\n\r\n");
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << broken << " -> " << reply;
      const bool closed = co_await refused.closed();
      EXPECT_TRUE(closed) << broken;
    }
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
  runner.spawn("server of two connections", api_server_task(std::move(*listener), ctx, ServerLimits{.connections = 2}));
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

// A client that sends a byte now and then, never stalling long enough for the idle limit, still
// loses its connection at the request's deadline: in its headers, a JSON body, a form upload
// (which has the longer limit).
TEST_F(ServerTest, TrickledRequestsEndAtTheirDeadline) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto strict = listener->local_endpoint().port();
  const ServerLimits limits{.body_idle = std::chrono::seconds(20),
                            .request = std::chrono::milliseconds(300),
                            .upload = std::chrono::milliseconds(900)};
  runner.spawn("strict server", api_server_task(std::move(*listener), ctx, limits));
  std::filesystem::create_directories(platform::path("/tmp"));
  struct Case {
    std::string head;
    std::chrono::milliseconds limit;
  };
  for (const auto &c : {
           Case{"GET /debug HTTP/1.1\r\nX-Slow:", limits.request},
           Case{"POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: 5000\r\n\r\n{", limits.request},
           Case{"POST /systemupdate HTTP/1.1\r\nHost: m\r\nContent-Length: 5000\r\n"
                "Content-Type: multipart/form-data; boundary=B\r\n\r\n"
                "--B\r\nContent-Disposition: form-data; name=\"update.zip\"\r\n\r\n",
                limits.upload},
       }) {
    // The client and its flags outlive the trickle.
    bool stop = false;
    bool trickled = false;
    Client client(runner.io());
    runner.run([&]() -> asio::awaitable<void> {
      co_await client.connect(strict);
      const auto sent = common::Clock::now();
      co_await client.send(c.head);
      common::spawn(runner.io().get_executor(), {"test", "trickle"}, client.trickle(stop, trickled));
      // Until the connection ends. A loaded server may find the deadline passed between two
      // reads rather than during one, and then answers the failed body before it closes.
      (void)co_await client.receive();
      stop = true;
      EXPECT_GE(common::Clock::now() - sent, c.limit) << c.head;
    }());
    ASSERT_TRUE(runner.run_until([&trickled] { return trickled; })) << c.head;
  }
  EXPECT_FALSE(std::filesystem::exists(platform::path("/tmp/update.zip")));
}

// A client that goes away in the middle of its body is let go at once, its connection closed,
// not held until the body's idle limit: hundreds of them must not stay behind.
TEST_F(ServerTest, AClientGoneMidBodyIsLetGoAtOnce) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto patient = listener->local_endpoint().port();
  constexpr auto BODY_IDLE = std::chrono::seconds(20);
  runner.spawn("patient server", api_server_task(std::move(*listener), ctx, ServerLimits{.body_idle = BODY_IDLE}));
  for (const std::string_view source : {"127.0.0.2", "127.0.0.1"}) {
    runner.run([&]() -> asio::awaitable<void> {
      Client client(runner.io());
      co_await client.connect(patient, source);
      co_await client.send("POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: 1000\r\n\r\n{");
      common::Timer pause(runner.io().get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      const auto left = common::Clock::now();
      client.shutdown_send();
      const auto got = co_await client.receive();
      // Well short of the idle limit, with room for a loaded host.
      EXPECT_LT(common::Clock::now() - left, BODY_IDLE / 4) << source;
      // The route's answer to the broken body still reaches a client that only stopped sending.
      EXPECT_TRUE(got.ends_with(failed("partial message"))) << source << ": " << got;
    }());
  }
}

// The heap is given back once after each burst of connections has gone, never for a few that come
// and go.
TEST_F(ServerTest, TheHeapIsGivenBackOnceEachBurstOfConnectionsHasGone) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto bursty = listener->local_endpoint().port();
  std::atomic<int> releases = 0;
  runner.spawn(
      "server with bursts of eight",
      api_server_task(std::move(*listener), ctx, ServerLimits{.burst = 8, .after_burst = [&releases] { ++releases; }}));
  // `count` connections open at once, each answered, then closed by the server after its answer;
  // then until `releases` is `expected`, for at most 5 s.
  const auto wave = [&](std::size_t count, int expected) -> asio::awaitable<int> {
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t k = 0; k < count; ++k) {
      clients.push_back(std::make_unique<Client>(runner.io()));
      co_await clients.back()->connect(bursty);
      const auto reply = co_await clients.back()->exchange(get_request("/debug"));
      EXPECT_EQ(reply.result(), http::status::ok);
    }
    for (auto &client : clients) {
      co_await client->send(get_request("/debug", "Connection: close\r\n"));
      (void)co_await client->receive();
    }
    common::Timer pause(runner.io().get_executor());
    for (const auto until = common::Clock::now() + std::chrono::seconds(5);
         releases != expected && common::Clock::now() < until;) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // A release not due would have come by now (a second after its burst).
    pause.expires_after(std::chrono::milliseconds(1500));
    co_await pause.async_wait(asio::use_awaitable);
    co_return releases.load();
  };
  runner.run([&]() -> asio::awaitable<void> {
    const int few = co_await wave(7, 0);
    EXPECT_EQ(few, 0) << "seven connections are no burst";
    const int burst = co_await wave(8, 1);
    EXPECT_EQ(burst, 1) << "after a burst of eight";
    const int more = co_await wave(3, 1);
    EXPECT_EQ(more, 1) << "after three more";
    const int second = co_await wave(12, 2);
    EXPECT_EQ(second, 2) << "after a second burst";
  }());
}

// Strangers busy with slow bodies: one address holds only so many connections, and when they
// fill the table a local client still gets in, in the place of the slowest of them.
TEST_F(ServerTest, StrangersCannotCrowdOutTheLocalHost) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of four connections",
               api_server_task(std::move(*listener), ctx, ServerLimits{.connections = 4, .connections_per_peer = 2}));
  const std::string body = R"({"param":null,"password":"wrong"})" + std::string(966, ' ');
  const auto head = fmt::format("POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: {}\r\n\r\n", body.size());
  std::vector<std::unique_ptr<Client>> strangers;
  // Each sends the head and `sent` bytes of its body, then waits.
  const auto stranger = [&](std::string_view source, std::size_t sent) -> asio::awaitable<Client *> {
    auto &client = strangers.emplace_back(std::make_unique<Client>(runner.io()));
    co_await client->connect(small, source);
    co_await client->send(head + body.substr(0, sent));
    common::Timer pause(runner.io().get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    co_return client.get();
  };
  runner.run([&]() -> asio::awaitable<void> {
    Client *slow = co_await stranger("127.0.0.2", 1);
    Client *fast = co_await stranger("127.0.0.2", 500);
    Client *third = co_await stranger("127.0.0.2", 500);
    const bool refused = co_await third->closed();
    EXPECT_TRUE(refused) << "a third connection from one address";
    co_await stranger("127.0.0.3", 100);
    co_await stranger("127.0.0.3", 100);

    Client local(runner.io());
    co_await local.connect(small);
    const auto reply = co_await local.exchange(get_request("/debug"));
    EXPECT_EQ(reply.body(), "{\"DisableMasks\":[]}\n");
    const bool slow_closed = co_await slow->closed();
    EXPECT_TRUE(slow_closed);
    const auto answered = co_await fast->exchange(body.substr(500));
    EXPECT_EQ(answered.body(), failed("Authentication failed"));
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

// A JSON body is read no further than 64 KiB: past that the reply is 413 with the envelope.
TEST_F(ServerTest, AJsonBodyPastItsLimitIs413) {
  const auto real = platform_linux::system_commands();
  const auto url = fmt::format("http://127.0.0.1:{}/authenticate", port);
  auto curl = [&](const std::string &protocol, std::size_t size) {
    const std::string frame = R"({"param":"","password":""})";
    std::string body = R"({"param":")" + std::string(size - frame.size(), 'x') + R"(","password":""})";
    const std::vector<std::string> args{"-s",     "-w", "\n%{http_code}", "-H", "Expect:", "--data-binary", "@-",
                                        protocol, url};
    auto done = std::async(std::launch::async, [&] { return real->run({"curl", args, body}); });
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      runner.run_for(std::chrono::milliseconds(5));
    }
    return done.get()->out;
  };
  const auto too_large = failed("request body larger than 65536 bytes") + "\n413";
  for (const std::string protocol : {"--http1.1", "--http2-prior-knowledge"}) {
    EXPECT_EQ(curl(protocol, 64 * 1024), OK + "\n200") << protocol;
    EXPECT_EQ(curl(protocol, 64 * 1024 + 1), too_large) << protocol;
  }
}

// One HTTP/2 frame as the server sent it, and the number of the read that completed it.
struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  int read;
  std::string payload;
};

constexpr std::uint8_t DATA = 0;
constexpr std::uint8_t HEADERS = 1;
constexpr std::uint8_t RST_STREAM = 3;
constexpr std::uint8_t SETTINGS = 4;
constexpr std::uint8_t PING = 6;
constexpr std::uint8_t CONTINUATION = 9;
constexpr std::uint8_t END_STREAM = 1;
constexpr std::uint8_t END_HEADERS = 4;
constexpr std::uint8_t ACK = 1;

std::string http2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                    static_cast<char>(payload.size()), static_cast<char>(type), static_cast<char>(flags)};
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>(stream >> shift);
  }
  return frame + std::string(payload);
}

// An HPACK string's length, a 7-bit prefix and its continuation bytes.
std::string hpack_length(std::size_t length) {
  if (length < 127) {
    return std::string(1, static_cast<char>(length));
  }
  std::string bytes(1, '\x7f');
  for (length -= 127; length >= 128; length /= 128) {
    bytes += static_cast<char>(0x80 | (length % 128));
  }
  return bytes + static_cast<char>(length);
}

// A request's header block: method, path and content type in HPACK without the dynamic table
// (a method and content type shorter than 127 bytes).
std::string request_block(std::string_view method, std::string_view path, std::string_view content_type = "") {
  std::string block = method == "POST" ? "\x83"
                      : method == "GET"
                          ? "\x82"
                          : "\x02" + std::string(1, static_cast<char>(method.size())) + std::string(method);
  block += "\x86";
  block += "\x01\x01m"; // :authority m
  block += '\x04';
  block += hpack_length(path.size());
  block += path;
  if (!content_type.empty()) {
    block += "\x0f\x10"; // content-type
    block += static_cast<char>(content_type.size());
    block += content_type;
  }
  return block;
}

// The 32-bit number a frame's payload holds, an error code or a setting.
std::uint32_t error_code(const Frame &frame) {
  std::uint32_t code = 0;
  for (const char byte : frame.payload) {
    code = (code << 8) | static_cast<std::uint8_t>(byte);
  }
  return code;
}

// An HTTP/2 client that writes its frames by hand, as a hostile one does.
class RawHttp2 {
public:
  using Until = std::function<bool(const std::vector<Frame> &)>;

  explicit RawHttp2(asio::io_context &io) : socket_(io) {}

  // Connects from `source` and sends the preface and `settings` (6 bytes each); with `buffers`,
  // the socket's kernel buffers are that small.
  asio::awaitable<void> connect(std::uint16_t port, std::string_view source = "127.0.0.1",
                                std::string_view settings = "", int buffers = 0) {
    socket_.open(tcp::v4());
    if (buffers > 0) {
      socket_.set_option(asio::socket_base::receive_buffer_size(buffers));
      socket_.set_option(asio::socket_base::send_buffer_size(buffers));
    }
    socket_.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    co_await socket_.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
    co_await send_raw("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + http2_frame(SETTINGS, 0, 0, settings));
  }

  asio::awaitable<void> send(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    co_await send_raw(http2_frame(type, flags, stream, payload));
  }

  asio::awaitable<void> send_raw(std::string bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }

  // Sends `bytes`; false when the connection failed.
  asio::awaitable<bool> offer(std::string bytes) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Sends nothing more: the server sees the end of the stream.
  void shutdown_send() { socket_.shutdown(tcp::socket::shutdown_send); }

  // Goes at once: the server sees a reset.
  void reset() {
    socket_.set_option(asio::socket_base::linger(true, 0));
    socket_.close();
  }

  // Reads until `until` holds for the frames received so far; false when the connection ends
  // first.
  asio::awaitable<bool> read_until(const Until &until) {
    while (!until(frames)) {
      std::array<char, 65536> buffer{};
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        co_return false;
      }
      received_.append(buffer.data(), n);
      ++reads_;
      while (received_.size() >= 9) {
        const auto length = (std::size_t{static_cast<std::uint8_t>(received_[0])} << 16) |
                            (std::size_t{static_cast<std::uint8_t>(received_[1])} << 8) |
                            static_cast<std::uint8_t>(received_[2]);
        if (received_.size() < 9 + length) {
          break;
        }
        std::uint32_t id = 0;
        for (int i = 5; i < 9; ++i) {
          id = (id << 8) | static_cast<std::uint8_t>(received_[i]);
        }
        frames.push_back({static_cast<std::uint8_t>(received_[3]), static_cast<std::uint8_t>(received_[4]),
                          id & 0x7FFFFFFF, reads_, received_.substr(9, length)});
        received_.erase(0, 9 + length);
      }
    }
    co_return true;
  }

  // Until the server has dealt with everything sent so far: a ping's answer comes after it.
  asio::awaitable<bool> sync() {
    const std::string opaque = fmt::format("{:08}", ++pings_);
    co_await send(PING, 0, 0, opaque);
    const Until answered = [opaque](const std::vector<Frame> &all) {
      return std::ranges::any_of(all, [&](const Frame &f) { return f.type == PING && f.payload == opaque; });
    };
    co_return co_await read_until(answered);
  }

  // The frame of `type` on `stream` (with `flags` set), or null.
  const Frame *find(std::uint8_t type, std::uint32_t stream, std::uint8_t flags = 0) const {
    const auto found = std::ranges::find_if(
        frames, [&](const Frame &f) { return f.type == type && f.stream == stream && (f.flags & flags) == flags; });
    return found == frames.end() ? nullptr : &*found;
  }
  // A value of the server's first settings (an entry is a 16-bit id and a 32-bit value).
  std::optional<std::uint32_t> setting(std::uint16_t id) const {
    const auto *settings = find(SETTINGS, 0);
    for (std::size_t at = 0; settings != nullptr && at + 6 <= settings->payload.size(); at += 6) {
      const auto entry = settings->payload.substr(at, 6);
      if (static_cast<std::uint8_t>(entry[0]) * 256 + static_cast<std::uint8_t>(entry[1]) == id) {
        return error_code(Frame{0, 0, 0, 0, entry.substr(2)});
      }
    }
    return std::nullopt;
  }
  static Until ended(std::uint32_t stream) {
    return [stream](const std::vector<Frame> &all) {
      return std::ranges::any_of(all, [stream](const Frame &f) {
        return f.stream == stream && (f.type == RST_STREAM || (f.type == DATA && (f.flags & END_STREAM) != 0));
      });
    };
  }
  // The reply's body on `stream`.
  std::string body(std::uint32_t stream) const {
    std::string all;
    for (const auto &f : frames) {
      all += f.type == DATA && f.stream == stream ? f.payload : "";
    }
    return all;
  }

  // GET `path` on `stream`, until its stream has ended; the reply's body.
  asio::awaitable<std::string> get(std::uint32_t stream, std::string_view path) {
    co_await send(HEADERS, END_STREAM | END_HEADERS, stream, request_block("GET", path));
    const auto answered = ended(stream);
    co_await read_until(answered);
    co_return body(stream);
  }

  std::vector<Frame> frames;

private:
  tcp::socket socket_;
  std::string received_;
  int reads_ = 0;
  int pings_ = 0;
};

TEST_F(ServerTest, Http2RepliesLeaveInOneWrite) {
  // Nagle stays on: a reply whose headers and data were written apart would wait for the
  // client's delayed acknowledgement, some 40 ms a request.
  runner.run([this]() -> asio::awaitable<void> {
    RawHttp2 client(runner.io());
    co_await client.connect(port);
    for (std::uint32_t stream = 1; stream <= 9; stream += 2) {
      co_await client.send(HEADERS, END_STREAM | END_HEADERS, stream, request_block("GET", "/debug"));
      const auto ended = RawHttp2::ended(stream);
      co_await client.read_until(ended);
      const auto *headers = client.find(HEADERS, stream);
      if (headers == nullptr) {
        ADD_FAILURE() << "no headers on stream " << stream;
        co_return;
      }
      EXPECT_EQ(headers->read, client.find(DATA, stream, END_STREAM)->read) << "stream " << stream;
    }
  }());
}

TEST_F(ServerTest, Http2HeadRepliesEndWithTheirHeaders) {
  runner.run([this]() -> asio::awaitable<void> {
    RawHttp2 client(runner.io());
    co_await client.connect(port);
    co_await client.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("HEAD", "/debug"));
    co_await client.send(HEADERS, END_STREAM | END_HEADERS, 3, request_block("GET", "/debug"));
    const auto answered = RawHttp2::ended(3);
    co_await client.read_until(answered);
    co_await client.sync();
    EXPECT_NE(client.find(HEADERS, 1, END_STREAM), nullptr);
    EXPECT_EQ(client.find(DATA, 1), nullptr);
    EXPECT_EQ(client.body(3), "{\"DisableMasks\":[]}\n");
  }());
}

TEST_F(ServerTest, IdleHttp2ConnectionsMakeRoomButBusyOnesStay) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of two connections", api_server_task(std::move(*listener), ctx, ServerLimits{.connections = 2}));
  runner.run([this, small]() -> asio::awaitable<void> {
    const std::string debug = "{\"DisableMasks\":[]}\n";
    // One that has had its answer, then one whose request body is still to come.
    RawHttp2 idle(runner.io());
    co_await idle.connect(small);
    const auto debug_body = co_await idle.get(1, "/debug");
    EXPECT_EQ(debug_body, debug);
    RawHttp2 busy(runner.io());
    co_await busy.connect(small);
    co_await busy.send(HEADERS, END_HEADERS, 1, request_block("POST", "/authenticate"));
    co_await busy.sync();
    // A third: the idle one makes room, the busy one stays.
    Client third(runner.io());
    co_await third.connect(small);
    const auto reply = co_await third.exchange(get_request("/debug"));
    EXPECT_EQ(reply.body(), debug);
    const auto gone = [](const std::vector<Frame> &) { return false; };
    const bool idle_open = co_await idle.read_until(gone);
    EXPECT_FALSE(idle_open);
    co_await busy.send(DATA, END_STREAM, 1, R"({"param":null,"password":"wrong"})");
    const auto answered = RawHttp2::ended(1);
    co_await busy.read_until(answered);
    EXPECT_EQ(busy.body(1), OK);
  }());
}

// With the table full of strangers, a local client closes the slowest one still sending a
// request body, never one whose requests are being answered however little it sent: an HTTP/2
// connection counts as reading only while one of its streams waits for its body. A stranger
// never closes the local client's connection.
TEST_F(ServerTest, TheLocalHostClosesABodyReaderNotAConnectionBeingAnswered) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  // Short limits, so that a connection wrongly kept ends soon and the test with it.
  const ServerLimits limits{.connections = 2, .body_idle = std::chrono::seconds(3), .request = std::chrono::seconds(3)};
  runner.spawn("server of two connections", api_server_task(std::move(*listener), ctx, limits));
  // GET /temps waits for the boards: its answer runs until they are let go.
  auto held = std::optional(runner.run(ctx.data->boards.write()));
  const std::string debug = "{\"DisableMasks\":[]}\n";
  const auto gone = [](const std::vector<Frame> &) { return false; };
  runner.run([&]() -> asio::awaitable<void> {
    RawHttp2 answered(runner.io());
    co_await answered.connect(small, "127.0.0.2");
    co_await answered.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/temps"));
    co_await answered.sync();
    Client reader(runner.io());
    co_await reader.connect(small, "127.0.0.3");
    co_await reader.send("POST /authenticate HTTP/1.1\r\nHost: m\r\nContent-Length: 1000\r\n\r\n" +
                         std::string(100, ' '));
    common::Timer pause(runner.io().get_executor(), std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);

    // The HTTP/1 body reader goes, the connection being answered (no body byte at all) stays.
    Client local(runner.io());
    co_await local.connect(small);
    const auto first = co_await local.exchange(get_request("/debug"));
    EXPECT_EQ(first.body(), debug);
    const bool answered_open = co_await answered.sync();
    EXPECT_TRUE(answered_open) << "the connection being answered was closed";
    const bool reader_closed = co_await reader.closed();
    EXPECT_TRUE(reader_closed);
    if (!answered_open) {
      co_return;
    }

    // Another stranger finds no room: neither the local connection, idle before its next
    // request, nor the one being answered is closed for it. Then the first opens a stream whose
    // body is still to come, and from then on it is the body reader.
    Client other(runner.io());
    co_await other.connect(small, "127.0.0.3");
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    const auto again = co_await local.exchange(get_request("/debug"));
    EXPECT_EQ(again.body(), debug);
    const bool refused = co_await other.closed();
    EXPECT_TRUE(refused);
    co_await answered.send(HEADERS, END_HEADERS, 3, request_block("POST", "/authenticate"));
    co_await answered.send(DATA, 0, 3, R"({"param":null,)");
    co_await answered.sync();
    Client second(runner.io());
    co_await second.connect(small);
    const auto reply = co_await second.exchange(get_request("/debug"));
    EXPECT_EQ(reply.body(), debug);
    const bool still_open = co_await answered.read_until(gone);
    EXPECT_FALSE(still_open) << "the connection reading a body was kept";
    held.reset();
  }());
}

TEST_F(ServerTest, Http2HoldsItsLimitsAgainstAHostileClient) {
  runner.run([this]() -> asio::awaitable<void> {
    RawHttp2 client(runner.io());
    co_await client.connect(port, "127.0.0.2");
    // A header list over 64 KiB, in three headers of 30,000 bytes over continuation frames:
    // it is answered 431 (the status is sent as its three digits), the connection serves on.
    std::string block = request_block("GET", "/debug");
    for (int i = 0; i < 3; ++i) {
      block += std::string("\x00\x03x-", 4) + static_cast<char>('a' + i) + "\x7f\xb1\xe9\x01" + std::string(30000, 'v');
    }
    co_await client.send(HEADERS, END_STREAM, 1, std::string_view(block).substr(0, 16384));
    for (std::size_t at = 16384; at < block.size(); at += 16384) {
      const auto last = at + 16384 >= block.size();
      co_await client.send(CONTINUATION, last ? END_HEADERS : 0, 1, std::string_view(block).substr(at, 16384));
    }
    const auto big_answered = [](const std::vector<Frame> &all) {
      return std::ranges::any_of(all, [](const Frame &f) {
        return f.stream == 1 && (f.type == RST_STREAM || (f.type == HEADERS && (f.flags & END_STREAM) != 0));
      });
    };
    co_await client.read_until(big_answered);
    const auto *too_large = client.find(HEADERS, 1, END_STREAM);
    EXPECT_TRUE(too_large != nullptr && too_large->payload.find("431") != std::string::npos);
    EXPECT_EQ(client.find(RST_STREAM, 1), nullptr);

    // A remote upload with the wrong password is refused as soon as that field is in, while
    // the archive is still coming: the body reaches the route as it arrives.
    co_await client.send(HEADERS, END_HEADERS, 3,
                         request_block("POST", "/systemupdate", "multipart/form-data; boundary=B"));
    co_await client.send(DATA, 0, 3,
                         "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nwrong\r\n"
                         "--B\r\nContent-Disposition: form-data; name=\"update.zip\"; filename=\"u.zip\"\r\n\r\n" +
                             std::string(1000, 'a'));
    const auto refused = RawHttp2::ended(3);
    co_await client.read_until(refused);
    EXPECT_EQ(client.body(3), failed("Authentication failed"));
    // The rest of that body is not wanted: the stream is reset without an error once the reply is out.
    const auto reset = [](const std::vector<Frame> &all) {
      return std::ranges::any_of(all, [](const Frame &f) { return f.type == RST_STREAM && f.stream == 3; });
    };
    co_await client.read_until(reset);
    EXPECT_EQ(error_code(*client.find(RST_STREAM, 3)), 0U);

    const auto debug_body = co_await client.get(5, "/debug");
    EXPECT_EQ(debug_body, "{\"DisableMasks\":[]}\n");
  }());
}

std::string post_http1(std::string_view path, std::string_view body) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: m\r\nContent-Length: {}\r\n\r\n{}", path, body.size(), body);
}

// A peer's failed check holds its next one over any connection and either protocol, the right
// password too; the local host is not held.
TEST_F(ServerTest, AFailedCheckHoldsThePeersNextCheckOnBothProtocols) {
  const common::ManualClock clock;
  const std::string wrong = R"({"param":null,"password":"wrong"})";
  const std::string right = R"({"param":null,"password":"secret"})";
  for (const bool http1_first : {true, false}) {
    SCOPED_TRACE(http1_first ? "HTTP/1.1, then h2c" : "h2c, then HTTP/1.1");
    Client http1(runner.io());
    RawHttp2 h2c(runner.io());
    runner.run([&]() -> asio::awaitable<void> {
      co_await http1.connect(port, "127.0.0.2");
      co_await h2c.connect(port, "127.0.0.2");
    }());
    auto h2c_post = [&h2c, &right, &wrong](std::uint32_t stream, bool is_right) -> asio::awaitable<void> {
      co_await h2c.send(HEADERS, END_HEADERS, stream, request_block("POST", "/authenticate", "application/json"));
      co_await h2c.send(DATA, END_STREAM, stream, is_right ? right : wrong);
    };
    std::optional<std::string> held_reply;
    auto read_h2c = [&]() -> asio::awaitable<void> {
      const auto ended = RawHttp2::ended(1);
      co_await h2c.read_until(ended);
      held_reply = h2c.body(1);
    };
    auto exchange_http1 = [&]() -> asio::awaitable<void> {
      const auto reply = co_await http1.exchange(post_http1("/authenticate", right));
      held_reply = reply.body();
    };
    if (http1_first) {
      const auto failed_reply = runner.run(http1.exchange(post_http1("/authenticate", wrong)));
      EXPECT_EQ(failed_reply.body(), failed("Authentication failed"));
      runner.run(h2c_post(1, true));
      runner.spawn("held", read_h2c());
    } else {
      runner.run([&]() -> asio::awaitable<void> {
        co_await h2c_post(1, false);
        const auto ended = RawHttp2::ended(1);
        co_await h2c.read_until(ended);
      }());
      EXPECT_EQ(h2c.body(1), failed("Authentication failed"));
      runner.spawn("held", exchange_http1());
    }
    EXPECT_FALSE(runner.run_until([&] { return held_reply.has_value(); }, std::chrono::milliseconds(200)));
    Client local(runner.io());
    const auto local_reply = runner.run([&]() -> asio::awaitable<Response> {
      co_await local.connect(port);
      co_return co_await local.exchange(post_http1("/authenticate", wrong));
    }());
    EXPECT_EQ(local_reply.body(), OK);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(runner.run_until([&] { return held_reply.has_value(); }));
    EXPECT_EQ(*held_reply, OK);
  }
}

TEST_F(ServerTest, Http2StreamsResetEarlyStillCountAgainstTheLimit) {
  // Requests that wait for the boards' lock; the client resets each at once and opens the next,
  // so only its answers running show how many there are.
  auto held = std::optional(runner.run(ctx.data->boards.write()));
  RawHttp2 client(runner.io());
  std::uint32_t streams = 0;
  runner.run([&]() -> asio::awaitable<void> {
    co_await client.connect(port);
    co_await client.sync();
    streams = client.setting(3).value_or(0); // the most streams open at once
  }());
  ASSERT_GT(streams, 0U);
  const std::uint32_t REQUESTS = streams + 20;
  runner.run([&]() -> asio::awaitable<void> {
    for (std::uint32_t i = 0; i < REQUESTS; ++i) {
      const std::uint32_t stream = 2 * i + 1;
      co_await client.send(HEADERS, END_STREAM | END_HEADERS, stream, request_block("GET", "/temps"));
      co_await client.send(RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));
    }
    co_await client.sync();
  }());
  const auto refused = std::ranges::count_if(client.frames, [](const Frame &f) {
    return f.type == RST_STREAM && error_code(f) == 7; // REFUSED_STREAM
  });
  EXPECT_EQ(refused, REQUESTS - streams);
  held.reset();
  runner.run([&]() -> asio::awaitable<void> {
    const std::uint32_t next = 2 * REQUESTS + 1;
    const auto debug_body = co_await client.get(next, "/debug");
    EXPECT_EQ(debug_body, "{\"DisableMasks\":[]}\n");
  }());
}

// The daemon's ctrl-c drops the tasks still running: an answer waiting then for the boards ends
// without touching its freed connection.
TEST_F(ServerTest, Http2AnswersStillWaitingAtTheEndAreDroppedCleanly) {
  auto held = std::optional(runner.run(ctx.data->boards.write()));
  runner.run([this]() -> asio::awaitable<void> {
    RawHttp2 client(runner.io());
    co_await client.connect(port);
    co_await client.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/temps"));
    co_await client.sync();
  }());
  // The client has gone and so has its connection; only the answer holds on.
  runner.run_for(std::chrono::milliseconds(100));
}

// A peer that hangs up ends the answers waiting for it, in either protocol, whether it resets at
// once or first stops sending and resets while its answer waits: guesses queued behind a failed
// check's penalty never take their turn, and the peer's next guess is not held behind them.
TEST_F(ServerTest, AnswersWaitingWhenTheirPeerHangsUpEndWithIt) {
  const common::ManualClock clock;
  const std::string wrong = R"({"param":null,"password":"wrong"})";
  const std::string right = R"({"param":null,"password":"secret"})";
  for (const auto &[http2, source] : {std::pair(false, "127.0.0.2"), std::pair(true, "127.0.0.3")}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    runner.run([&]() -> asio::awaitable<void> {
      Client first(runner.io());
      co_await first.connect(port, source);
      const auto failed_reply = co_await first.exchange(post_http1("/authenticate", wrong));
      EXPECT_EQ(failed_reply.body(), failed("Authentication failed"));
      // Two guesses sent whole: the first peer stops sending, then both reset.
      if (http2) {
        std::vector<std::unique_ptr<RawHttp2>> gone;
        for (int i = 0; i < 2; ++i) {
          auto &guess = *gone.emplace_back(std::make_unique<RawHttp2>(runner.io()));
          co_await guess.connect(port, source);
          co_await guess.send(HEADERS, END_HEADERS, 1, request_block("POST", "/authenticate", "application/json"));
          co_await guess.send(DATA, END_STREAM, 1, wrong);
        }
        gone.front()->shutdown_send();
        co_await gone.back()->sync();
        for (auto &guess : gone) {
          guess->reset();
        }
      } else {
        std::vector<std::unique_ptr<Client>> gone;
        for (int i = 0; i < 2; ++i) {
          auto &guess = *gone.emplace_back(std::make_unique<Client>(runner.io()));
          co_await guess.connect(port, source);
          co_await guess.send(post_http1("/authenticate", wrong));
        }
        gone.front()->shutdown_send();
        // A request that came after it served, the server has had its turn to see the end of the
        // first stream.
        Client after(runner.io());
        co_await after.connect(port);
        (void)co_await after.exchange(get_request("/debug"));
        for (auto &guess : gone) {
          guess->reset();
        }
      }
    }());
    runner.poll();
    clock.advance(FAILED_CHECK_PENALTY);
    std::optional<std::string> reply;
    Client next(runner.io());
    auto guess = [&]() -> asio::awaitable<void> {
      co_await next.connect(port, source);
      reply = (co_await next.exchange(post_http1("/authenticate", right))).body();
    };
    runner.spawn("next guess", guess());
    ASSERT_TRUE(runner.run_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, OK);
  }
}

// A route that has started runs to its end when its peer goes, in either protocol: the shutdown
// temperature asked for is in the store and in both settings files, never in the store alone.
TEST_F(ServerTest, ARouteStartedRunsToItsEndWhenItsPeerGoes) {
  std::filesystem::create_directories(platform::path("/etc/miner"));
  for (const auto &[http2, temperature] : {std::pair(false, 70), std::pair(true, 80)}) {
    SCOPED_TRACE(http2 ? "h2c" : "HTTP/1.1");
    const std::string body = fmt::format(R"({{"param":{},"password":""}})", temperature);
    std::optional<sim::SlowFlash> flash(std::in_place, std::chrono::minutes(1));
    Client http1(runner.io());
    RawHttp2 h2c(runner.io());
    runner.run([&]() -> asio::awaitable<void> {
      if (http2) {
        co_await h2c.connect(port);
        co_await h2c.send(HEADERS, END_HEADERS, 1, request_block("POST", "/shutdowntemp", "application/json"));
        co_await h2c.send(DATA, END_STREAM, 1, body);
      } else {
        co_await http1.connect(port);
        co_await http1.send(post_http1("/shutdowntemp", body));
      }
    }());
    // The first of its two files is being stored when the peer goes.
    ASSERT_TRUE(runner.run_until([&] { return flash->waiting() > 0; }));
    if (http2) {
      h2c.reset();
    } else {
      http1.reset();
    }
    runner.poll();
    flash.reset();
    // The route holds the hardware settings until both files are stored, or until it has ended.
    const float held = runner.run(
        [this]() -> asio::awaitable<float> { co_return (co_await store->hw_config.write())->shutdown_temp; }());
    EXPECT_EQ(held, static_cast<float>(temperature));
    EXPECT_EQ(mu::config::load_hw_config({}).shutdown_temp, static_cast<float>(temperature));
    const float operating = runner.run(
        [this]() -> asio::awaitable<float> { co_return (co_await ctx.autotune_config->read())->operating_temp; }());
    const auto autotune = mu::config::load_autotune_config();
    ASSERT_TRUE(autotune.has_value());
    EXPECT_EQ(autotune->operating_temp, operating);
  }
}

// A request sent while the one before it is answered waits its turn: its first bytes, seen while
// the answer runs, are no hang-up.
TEST_F(ServerTest, ARequestSentDuringAnAnswerIsServedInTurn) {
  auto held = std::optional(runner.run(ctx.data->boards.write()));
  Client client(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    co_await client.connect(port, "127.0.0.2");
    co_await client.send(get_request("/temps"));
  }());
  runner.poll();
  runner.run(client.send(get_request("/debug")));
  runner.poll();
  held.reset();
  const auto got = runner.run(client.receive("{\"DisableMasks\":[]}\n"));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_NE(got.find("HTTP/1.1 200 ", 1), std::string::npos) << got;
}

// A client that stops sending once its request is sent (socat, nc -N, small scripts) still reads:
// its answer comes, a POST's once its password has passed and a keep-alive GET's, and then the
// connection ends. The server's side is closed too, so that the address's one place in the table
// is free for the next such client.
TEST_F(ServerTest, ARequestWhosePeerStopsSendingIsAnsweredAndItsConnectionEnds) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto single = listener->local_endpoint().port();
  runner.spawn("server of one connection an address",
               api_server_task(std::move(*listener), ctx, ServerLimits{.connections_per_peer = 1}));
  const std::string right = R"({"param":null,"password":"secret"})";
  struct Case {
    std::string request;
    std::string body;
  };
  for (const auto &c : {Case{post_http1("/authenticate", right), OK}, Case{get_request("/temps"), "[]\n"}}) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(c.request.substr(0, 20) + " round " + std::to_string(round));
      const auto got = runner.run([&]() -> asio::awaitable<std::string> {
        Client client(runner.io());
        co_await client.connect(single, "127.0.0.2");
        client.send_and_stop(c.request);
        // Until the server closes the connection.
        co_return co_await client.receive();
      }());
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.body)) << got;
    }
  }
}

// The same over HTTP/2: the answers under way when the peer stops sending are written whole, a
// remote POST's once its password has passed and one whose body was cut short with the route's
// answer to that, and then the connection ends.
TEST_F(ServerTest, Http2AnswersUnderWayWhenThePeerStopsSendingAreWritten) {
  std::filesystem::create_directories(platform::path("/etc/miner"));
  // The answers wait until the peer has stopped sending: GET /temps for the boards, the POST's
  // route for the hardware settings.
  auto boards = std::optional(runner.run(ctx.data->boards.write()));
  auto settings = std::optional(runner.run(store->hw_config.write()));
  RawHttp2 client(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    co_await client.connect(port, "127.0.0.2");
    co_await client.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/temps"));
    co_await client.send(HEADERS, END_HEADERS, 3, request_block("POST", "/shutdowntemp", "application/json"));
    co_await client.send(DATA, END_STREAM, 3, R"({"param":77,"password":"secret"})");
    co_await client.send(HEADERS, END_HEADERS, 5, request_block("POST", "/authenticate", "application/json"));
    co_await client.send(DATA, 0, 5, R"({"param":)");
    co_await client.sync();
    client.shutdown_send();
  }());
  runner.poll();
  settings.reset();
  boards.reset();
  runner.run([&]() -> asio::awaitable<void> {
    for (const std::uint32_t stream : {1U, 3U, 5U}) {
      const auto answered = RawHttp2::ended(stream);
      const bool open = co_await client.read_until(answered);
      if (!open) {
        ADD_FAILURE() << "the connection ended before stream " << stream << " was answered";
        co_return;
      }
    }
    const auto never = [](const std::vector<Frame> &) { return false; };
    const bool open = co_await client.read_until(never);
    EXPECT_FALSE(open);
  }());
  EXPECT_EQ(client.body(1), "[]\n");
  EXPECT_EQ(client.body(3), OK);
  EXPECT_EQ(client.body(5), failed("partial message"));
  EXPECT_EQ(mu::config::load_hw_config({}).shutdown_temp, 77.0F);
}

// A peer that sends HEAD requests as fast as its socket takes them, and never reads what comes
// back, is read no further once the frames for it pile up (the answers' headers, then its
// streams refused past the limit): its sending stalls, where the server would read on and queue
// a refusal for each. The connection is served on sockets whose kernel buffers are small, so that
// they fill at once. (PINGs alone are ended by nghttp2's own bound on the answers to them.)
TEST_F(ServerTest, AnHttp2PeerThatDoesNotReadIsNotReadFurther) {
  constexpr int SMALL = 4096;
  // Many times what the sockets' buffers hold.
  constexpr std::size_t FLOOD = 512 * 1024;
  // Accepted sockets take the listener's buffer sizes.
  tcp::acceptor acceptor(runner.io(), tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(SMALL));
  acceptor.set_option(asio::socket_base::send_buffer_size(SMALL));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  RawHttp2 client(runner.io());
  auto served = runner.run([&]() -> asio::awaitable<tcp::socket> {
    co_await client.connect(acceptor.local_endpoint().port(), "127.0.0.2", "", SMALL);
    co_return co_await acceptor.async_accept(asio::use_awaitable);
  }());
  std::function<void()> close;
  bool served_ended = false;
  runner.spawn("served", [&]() -> asio::awaitable<void> {
    co_await serve_http2(std::move(served), "", asio::ip::make_address("127.0.0.2"), std::make_shared<ApiContext>(ctx),
                         {}, std::make_shared<AnswerBudget>(ServerLimits{}), close, ServerLimits{});
    served_ended = true;
  });
  bool stop = false;
  bool flood_ended = false;
  std::size_t sent = 0;
  runner.spawn("flood", [&]() -> asio::awaitable<void> {
    for (std::uint32_t stream = 1; !stop && sent < FLOOD;) {
      std::string batch;
      for (; batch.size() < 16 * 1024; stream += 2) {
        batch += http2_frame(HEADERS, END_STREAM | END_HEADERS, stream, request_block("HEAD", "/debug"));
      }
      const bool taken = co_await client.offer(batch);
      if (!taken) {
        break;
      }
      sent += batch.size();
    }
    flood_ended = true;
  });
  EXPECT_FALSE(runner.run_until([&] { return flood_ended; }, std::chrono::seconds(5))) << sent << " bytes sent";
  stop = true;
  client.reset();
  ASSERT_TRUE(runner.run_until([&] { return flood_ended && served_ended; }));
}

// Empty lines before a request on a kept connection are ignored, as HTTP/1.1 asks of a server (a
// client may end a body with one), up to four; a fifth is a broken request.
TEST_F(ServerTest, EmptyLinesBeforeARequestAreIgnoredUpToFour) {
  runner.run([this]() -> asio::awaitable<void> {
    const std::string debug = "{\"DisableMasks\":[]}\n";
    Client client(runner.io());
    co_await client.connect(port);
    // A body ended by an empty line; the next request comes in a later write.
    const auto ended =
        co_await client.exchange(post_http1("/authenticate", R"({"param":null,"password":""})") + "\r\n");
    EXPECT_EQ(ended.body(), OK);
    const auto next = co_await client.exchange(get_request("/debug"));
    EXPECT_EQ(next.body(), debug);
    const auto four = co_await client.exchange("\r\n\r\n\r\n\r\n" + get_request("/debug"));
    EXPECT_EQ(four.body(), debug);
    const auto five = co_await client.raw_exchange("\r\n\r\n\r\n\r\n\r\n" + get_request("/debug"), "\r\n\r\n");
    EXPECT_TRUE(five.starts_with("HTTP/1.1 400 Bad Request\r\n")) << five;
    const bool closed = co_await client.closed();
    EXPECT_TRUE(closed);
  }());
}

// Requests being answered (GET /temps waits for the boards) are counted per stranger across its
// connections and for all strangers together; past either, a request is refused before it
// starts, in both protocols, but for a stranger's first: a host asking one thing at a time gets
// in however full the budget. 127.0.0.1 is not counted.
TEST_F(ServerTest, AnswersPastTheBudgetsAreRefused) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of three answers",
               api_server_task(std::move(*listener), ctx, ServerLimits{.answers = 3, .answers_per_peer = 2}));
  auto held = std::optional(runner.run(ctx.data->boards.write()));
  const std::string debug = "{\"DisableMasks\":[]}\n";
  constexpr std::uint32_t REFUSED_STREAM = 7;
  RawHttp2 first(runner.io());
  RawHttp2 third(runner.io());
  runner.run([&]() -> asio::awaitable<void> {
    co_await first.connect(small, "127.0.0.2");
    co_await first.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/temps"));
    co_await first.send(HEADERS, END_STREAM | END_HEADERS, 3, request_block("GET", "/temps"));
    co_await first.sync();
    // The same address on another connection, in either protocol.
    RawHttp2 second(runner.io());
    co_await second.connect(small, "127.0.0.2");
    co_await second.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/debug"));
    const auto refused = RawHttp2::ended(1);
    co_await second.read_until(refused);
    const auto *reset = second.find(RST_STREAM, 1);
    EXPECT_TRUE(reset != nullptr && error_code(*reset) == REFUSED_STREAM);
    Client http1(runner.io());
    co_await http1.connect(small, "127.0.0.2");
    const auto unavailable = co_await http1.raw_exchange(get_request("/debug"), "");
    EXPECT_TRUE(unavailable.starts_with("HTTP/1.1 503 ")) << unavailable;

    // A third stranger's answer fills the strangers' budget: its second is refused in either
    // protocol; a fourth stranger's first, and 127.0.0.1's, are not.
    co_await third.connect(small, "127.0.0.3");
    co_await third.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/temps"));
    co_await third.send(HEADERS, END_STREAM | END_HEADERS, 3, request_block("GET", "/debug"));
    const auto third_refused = RawHttp2::ended(3);
    co_await third.read_until(third_refused);
    reset = third.find(RST_STREAM, 3);
    EXPECT_TRUE(reset != nullptr && error_code(*reset) == REFUSED_STREAM);
    Client third1(runner.io());
    co_await third1.connect(small, "127.0.0.3");
    const auto also_unavailable = co_await third1.raw_exchange(get_request("/debug"), "");
    EXPECT_TRUE(also_unavailable.starts_with("HTTP/1.1 503 ")) << also_unavailable;
    for (const std::string_view source : {"127.0.0.4", "127.0.0.1"}) {
      Client light(runner.io());
      co_await light.connect(small, source);
      const auto reply = co_await light.exchange(get_request("/debug"));
      EXPECT_EQ(reply.body(), debug) << source;
    }
    RawHttp2 fourth(runner.io());
    co_await fourth.connect(small, "127.0.0.4");
    const auto debug_body = co_await fourth.get(1, "/debug");
    EXPECT_EQ(debug_body, debug);
  }());
  // The answers counted still come once the boards are free.
  held.reset();
  runner.run([&]() -> asio::awaitable<void> {
    for (const auto &[client, stream] : {std::pair(&first, 1U), std::pair(&first, 3U), std::pair(&third, 1U)}) {
      const auto answered = RawHttp2::ended(stream);
      co_await client->read_until(answered);
      EXPECT_NE(client->find(DATA, stream, END_STREAM), nullptr) << stream;
    }
  }());
}

// A client that gave up on its password check, waiting in the strangers' line, and asks again on
// a new connection is not refused for the answer it left behind, however full the strangers'
// answers: the waiting check is answered unchecked and the new one is checked in its place.
TEST_F(ServerTest, ARetryOfAWaitingCheckIsNotRefused) {
  const common::ManualClock clock;
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of one answer", api_server_task(std::move(*listener), ctx, ServerLimits{.answers = 1}));
  const std::string wrong = R"({"param":null,"password":"wrong"})";
  const std::string right = R"({"param":null,"password":"secret"})";
  runner.run([&]() -> asio::awaitable<void> {
    for (std::size_t k = 0; k < STRANGERS_CHECK_BURST; ++k) {
      Client guesser(runner.io());
      co_await guesser.connect(small, fmt::format("127.0.0.{}", 3 + k));
      const auto reply = co_await guesser.exchange(post_http1("/authenticate", wrong));
      EXPECT_EQ(reply.body(), failed("Authentication failed"));
    }
  }());
  const auto address = asio::ip::make_address("127.0.0.2");
  Client given_up(runner.io());
  runner.run(given_up.connect(small, "127.0.0.2"));
  given_up.send_and_stop(post_http1("/authenticate", right));
  ASSERT_TRUE(runner.run_until([&] { return ctx.password_gate->in_line(address); }));
  Client retry(runner.io());
  std::optional<Response> retried;
  auto ask_again = [&]() -> asio::awaitable<void> {
    co_await retry.connect(small, "127.0.0.2");
    retried = co_await retry.exchange(post_http1("/authenticate", right));
  };
  std::optional<std::string> left;
  auto take_answer = [&]() -> asio::awaitable<void> { left = co_await given_up.receive(); };
  runner.spawn("retry", ask_again());
  runner.spawn("given up", take_answer());
  ASSERT_TRUE(runner.run_until([&] { return left || retried; }));
  ASSERT_TRUE(left.has_value()) << "the retry was answered first: " << retried->result_int();
  EXPECT_TRUE(left->starts_with("HTTP/1.1 200 ")) << *left;
  EXPECT_TRUE(
      left->ends_with(failed(common::os_error_text(std::make_error_code(std::errc::resource_unavailable_try_again)))))
      << *left;
  clock.advance(STRANGERS_CHECK_INTERVAL);
  ASSERT_TRUE(runner.run_until([&] { return retried.has_value(); }));
  EXPECT_EQ(retried->result_int(), 200);
  EXPECT_EQ(retried->body(), OK);
}

// A reply the peer never opens its window for is held no longer than an HTTP/1 reply's write:
// at the request limit the connection closes.
TEST_F(ServerTest, AnHttp2ReplyNotTakenInTimeClosesItsConnection) {
  const common::ManualClock clock;
  runner.run([&]() -> asio::awaitable<void> {
    RawHttp2 client(runner.io());
    const std::string no_window("\x00\x04\x00\x00\x00\x00", 6); // SETTINGS_INITIAL_WINDOW_SIZE 0
    co_await client.connect(port, "127.0.0.2", no_window);
    co_await client.send(HEADERS, END_STREAM | END_HEADERS, 1, request_block("GET", "/debug"));
    const auto replied = [](const std::vector<Frame> &all) {
      return std::ranges::any_of(all, [](const Frame &f) { return f.type == HEADERS && f.stream == 1; });
    };
    co_await client.read_until(replied);
    clock.advance(ServerLimits{}.request - std::chrono::seconds(1));
    const bool open = co_await client.sync();
    EXPECT_TRUE(open);
    EXPECT_EQ(client.find(DATA, 1), nullptr);
    clock.advance(std::chrono::seconds(2));
    const auto never = [](const std::vector<Frame> &) { return false; };
    const bool still_open = co_await client.read_until(never);
    EXPECT_FALSE(still_open);
  }());
}

// Replies a peer never takes (its window kept shut) stay counted in its address's answers until
// they are written, whichever connection holds them: past the address's answers its streams are
// refused, and replies taken make room again. The local host is still answered. An unknown path
// comes back in part.
TEST_F(ServerTest, Http2RepliesHeldForThePeerCountUntilWritten) {
  const std::string no_window("\x00\x04\x00\x00\x00\x00", 6); // SETTINGS_INITIAL_WINDOW_SIZE 0
  const std::string open_window("\x00\x04\x00\x00\xff\xff", 6);
  const std::string path = "/" + std::string(4000, 'x');
  const std::uint32_t streams = ServerLimits{}.answers_per_peer;
  constexpr std::uint32_t REFUSED_STREAM = 7;
  std::vector<std::unique_ptr<RawHttp2>> clients;
  runner.run([&]() -> asio::awaitable<void> {
    for (int c = 0; c < 4; ++c) {
      auto &client = *clients.emplace_back(std::make_unique<RawHttp2>(runner.io()));
      co_await client.connect(port, "127.0.0.2", no_window);
      for (std::uint32_t i = 0; i < streams; ++i) {
        co_await client.send(HEADERS, END_STREAM | END_HEADERS, 2 * i + 1, request_block("GET", path));
      }
      // Each stream has its reply's headers (its body held back) or is refused.
      const auto settled = [streams](const std::vector<Frame> &all) {
        std::set<std::uint32_t> seen;
        for (const auto &f : all) {
          if (f.stream != 0 && (f.type == HEADERS || f.type == RST_STREAM)) {
            seen.insert(f.stream);
          }
        }
        return seen.size() == streams;
      };
      co_await client.read_until(settled);
    }
  }());
  std::size_t held = 0;
  std::size_t refused = 0;
  for (const auto &client : clients) {
    held += std::ranges::count_if(client->frames, [](const Frame &f) { return f.type == HEADERS; });
    refused += std::ranges::count_if(
        client->frames, [](const Frame &f) { return f.type == RST_STREAM && error_code(f) == REFUSED_STREAM; });
  }
  EXPECT_EQ(held, streams);
  EXPECT_EQ(refused, 3 * streams);
  runner.run([&]() -> asio::awaitable<void> {
    Client local(runner.io());
    co_await local.connect(port);
    const auto reply = co_await local.exchange(get_request("/debug"));
    EXPECT_EQ(reply.body(), "{\"DisableMasks\":[]}\n");

    auto &first = *clients[0];
    co_await first.send(SETTINGS, 0, 0, open_window);
    const auto taken = [streams](const std::vector<Frame> &all) {
      return std::cmp_equal(
          std::ranges::count_if(all, [](const Frame &f) { return f.type == DATA && (f.flags & END_STREAM) != 0; }),
          streams);
    };
    co_await first.read_until(taken);
    EXPECT_EQ(first.body(1), failed(path.substr(0, INVALID_URL_ECHO)));
    auto &second = *clients[1];
    co_await second.send(SETTINGS, 0, 0, open_window);
    const std::uint32_t next = 2 * streams + 1;
    const auto debug_body = co_await second.get(next, "/debug");
    EXPECT_EQ(debug_body, "{\"DisableMasks\":[]}\n");
  }());
}

// The reply bytes strangers hold are budgeted per address and for all together, an address's
// first reply too: a reply that does not fit is not kept (its stream reset); only an address
// holding none may go past its own budget. Past the strangers' budget an address holding replies
// has its next streams refused, and a new address's first reply fits no more. A host that has
// passed a password check is counted in its own budget alone; 127.0.0.1 is not counted.
TEST_F(ServerTest, Http2ReplyBytesHeldForStrangersAreBudgeted) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn(
      "server of small reply budgets",
      api_server_task(std::move(*listener), ctx, ServerLimits{.reply_bytes_per_peer = 200, .reply_bytes = 250}));
  const std::string no_window("\x00\x04\x00\x00\x00\x00", 6);
  // Replies of 92 and 66 bytes: two of the first fit an address's budget, and one of each the
  // strangers' exactly.
  const std::string large = "/" + std::string(100, 'x');
  const std::string medium = "/" + std::string(37, 'x');
  ASSERT_EQ(failed(large.substr(0, INVALID_URL_ECHO)).size(), 92U);
  ASSERT_EQ(failed(medium).size(), 66U);
  constexpr std::uint32_t REFUSED_STREAM = 7;
  constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;
  struct Step {
    const char *source;
    std::string path;
    std::uint32_t streams;
    int held;
    // The error of the streams not held.
    std::uint32_t reset;
  };
  const std::vector<Step> steps{
      {"127.0.0.2", large, 4, 2, ENHANCE_YOUR_CALM},
      // Its first reply, past the strangers' budget; a smaller one fills it.
      {"127.0.0.3", large, 1, 0, ENHANCE_YOUR_CALM},
      {"127.0.0.3", medium, 1, 1, 0},
      {"127.0.0.2", "/debug", 1, 0, REFUSED_STREAM},
      {"127.0.0.4", "/debug", 1, 0, ENHANCE_YOUR_CALM},
      {"127.0.0.5", large, 4, 2, ENHANCE_YOUR_CALM},
      {"127.0.0.1", large, 4, 4, 0},
  };
  // 127.0.0.5 signs in first.
  Client sign_in(runner.io());
  const auto signed_in = runner.run([&]() -> asio::awaitable<Response> {
    co_await sign_in.connect(small, "127.0.0.5");
    co_return co_await sign_in.exchange(post_http1("/authenticate", R"({"param":null,"password":"secret"})"));
  }());
  ASSERT_EQ(signed_in.body(), OK);
  std::map<std::string, std::unique_ptr<RawHttp2>> clients;
  std::map<std::string, std::uint32_t> next_stream;
  runner.run([&]() -> asio::awaitable<void> {
    for (const auto &step : steps) {
      auto &client = clients[step.source];
      if (!client) {
        client = std::make_unique<RawHttp2>(runner.io());
        co_await client->connect(small, step.source, no_window);
        next_stream[step.source] = 1;
      }
      auto &stream = next_stream[step.source];
      const auto first = stream;
      for (std::uint32_t i = 0; i < step.streams; ++i, stream += 2) {
        co_await client->send(HEADERS, END_STREAM | END_HEADERS, stream, request_block("GET", step.path));
      }
      // Each stream has its reply's headers (its body held back) or is reset.
      int held = 0;
      for (auto id = first; id < stream; id += 2) {
        const auto settled = [id](const std::vector<Frame> &all) {
          return std::ranges::any_of(
              all, [id](const Frame &f) { return f.stream == id && (f.type == HEADERS || f.type == RST_STREAM); });
        };
        co_await client->read_until(settled);
        if (client->find(HEADERS, id) != nullptr) {
          ++held;
        } else {
          EXPECT_EQ(error_code(*client->find(RST_STREAM, id)), step.reset) << step.source << " " << step.path;
        }
      }
      EXPECT_EQ(held, step.held) << step.source << " " << step.path;
    }
  }());
}

// A stranger's HTTP/1 reply its peer does not read counts until it is written, the first one
// too, per address and for all strangers together: a reply past either is refused with a 503 and
// its connection closed, and a reply read whole makes room again. The kernel takes little of a
// stranger's reply, so most of it stays counted. 127.0.0.1 is not counted.
TEST_F(ServerTest, Http1RepliesNotReadCountInTheReplyBudgets) {
  // A log listing of some 300 kB: past an address's own budget, and two of them fit the
  // strangers', not three.
  write_file("/root/.logs/2026-01-01_00-00-00.curr.log", std::string(300'000, 'a'));
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of small reply budgets",
               api_server_task(std::move(*listener), ctx,
                               ServerLimits{.reply_bytes_per_peer = 100'000, .reply_bytes = 700'000}));
  constexpr int SLOW_READER = 16 * 1024;
  std::vector<std::unique_ptr<Client>> holders;
  runner.run([&]() -> asio::awaitable<void> {
    // Each begins its reply and reads no further: the address's first reply is held whatever
    // its own budget.
    for (const auto *source : {"127.0.0.2", "127.0.0.3"}) {
      auto &holder = *holders.emplace_back(std::make_unique<Client>(runner.io()));
      co_await holder.connect(small, source, SLOW_READER);
      const auto status = co_await holder.begin(get_request("/log"));
      EXPECT_EQ(status, http::status::ok) << source;
    }
    // 127.0.0.2 past its own budget, 127.0.0.4 past the strangers'.
    for (const auto &[source, expected] :
         {std::pair("127.0.0.2", http::status::service_unavailable),
          std::pair("127.0.0.4", http::status::service_unavailable), std::pair("127.0.0.1", http::status::ok)}) {
      Client client(runner.io());
      co_await client.connect(small, source, SLOW_READER);
      const auto status = co_await client.begin(get_request("/log"));
      EXPECT_EQ(status, expected) << source;
      if (expected == http::status::service_unavailable) {
        const bool closed = co_await client.closed();
        EXPECT_TRUE(closed) << source;
      }
    }
    const auto whole = co_await holders[0]->finish();
    EXPECT_GT(whole.body().size(), 300'000U);
    Client later(runner.io());
    co_await later.connect(small, "127.0.0.4");
    const auto status = co_await later.begin(get_request("/log"));
    EXPECT_EQ(status, http::status::ok);
  }());
}

// The JSON body bytes a stranger's answers hold are budgeted: a body past what is left fails its
// request (over HTTP/2 its stream is reset), whatever the body's own limit; 127.0.0.1 is not
// counted.
TEST_F(ServerTest, JsonBodiesPastTheirAddressBudgetFail) {
  auto listener = bind_api_listener(runner.io().get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto small = listener->local_endpoint().port();
  runner.spawn("server of small budgets",
               api_server_task(std::move(*listener), ctx, ServerLimits{.body_bytes_per_peer = 1000}));
  const auto history = [](std::size_t size) {
    const std::string frame = R"({"param":3600,"password":""})";
    return R"({"param":3600,"password":")" + std::string(size - frame.size(), 'x') + "\"}";
  };
  const auto get_history = [&](std::size_t size) {
    return fmt::format("GET /history HTTP/1.1\r\nHost: m\r\nContent-Length: {}\r\n\r\n{}", size, history(size));
  };
  constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;
  runner.run([&]() -> asio::awaitable<void> {
    for (const auto &[source, size, fits] : {std::tuple("127.0.0.2", 900, true), std::tuple("127.0.0.2", 1100, false),
                                             std::tuple("127.0.0.1", 1100, true)}) {
      Client http1(runner.io());
      co_await http1.connect(small, source);
      const auto reply = co_await http1.exchange(get_history(size));
      EXPECT_EQ(reply.body().starts_with("{\"History\":"), fits) << source << " " << size;
      if (!fits) {
        EXPECT_EQ(reply.body(), failed("request bodies past this address's budget"));
      }
      RawHttp2 http2(runner.io());
      co_await http2.connect(small, source);
      co_await http2.send(HEADERS, END_HEADERS, 1, request_block("GET", "/history"));
      co_await http2.send(DATA, END_STREAM, 1, history(size));
      const auto ended = RawHttp2::ended(1);
      co_await http2.read_until(ended);
      const auto *reset = http2.find(RST_STREAM, 1);
      EXPECT_EQ(reset != nullptr && error_code(*reset) == ENHANCE_YOUR_CALM, !fits) << source << " " << size;
      EXPECT_EQ(http2.body(1).starts_with("{\"History\":"), fits) << source << " " << size;
    }
  }());
}

} // namespace
} // namespace kestrom::api::test
