/*
 * Runs a loopback HTTP server for tests. Construction binds an acceptor and spawns an accept loop,
 * which starts a `serve` task for each connection. Each task reads one request, records it and
 * asks the handler for a body under the shared mutex, then either answers 200 and shuts the socket
 * or parks the socket in `held`. The tasks hold `State` through `shared_ptr`, so it outlives the
 * stub until they finish. The destructor closes the acceptor, which ends the loop, and closes the
 * parked sockets.
 */
#include "miner_utils_test/api_stub.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/spawn.hpp"

namespace miner_utils::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// Awaited operations return their error code in a tuple instead of throwing, so each failure is
// checked as a value.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view LOG_TARGET = "miner_utils::test::api_stub";

} // namespace

struct ApiStub::State {
  // Port 0 lets the system choose a free port; `port()` reads it back from the bound endpoint.
  explicit State(asio::io_context &io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  tcp::acceptor acceptor;
  // Guards `handler`, `requests` and `held`, which are reached both by the tasks and by the stub's
  // public methods.
  mutable std::mutex mutex;
  Handler handler;
  std::vector<StubRequest> requests;
  // Connections left unanswered stay open here until the stub ends.
  std::vector<std::shared_ptr<tcp::socket>> held;
};

namespace {

// Handles exactly one request per connection, with no keep-alive loop.
asio::awaitable<void> serve(std::shared_ptr<ApiStub::State> state, std::shared_ptr<tcp::socket> socket) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // A connection that closes before sending a whole request ends here and is never recorded.
  auto [ec, n] = co_await http::async_read(*socket, buffer, request, use_tuple);
  if (ec) {
    co_return;
  }
  // Beast gives an empty string for an absent header, so a missing Host or Content-Type is
  // recorded as "".
  StubRequest seen{std::string(request.method_string()), std::string(request.target()),
                   std::string(request[http::field::host]), std::string(request[http::field::content_type]),
                   request.body()};
  std::optional<std::string> body;
  {
    // The handler runs while the lock is held, so it must not call `requests()` or
    // `set_handler()`, because `std::mutex` is not recursive.
    std::lock_guard lock(state->mutex);
    state->requests.push_back(seen);
    body = state->handler(seen);
    if (!body) {
      // Keeping a reference here keeps the socket open after this coroutine returns; without it,
      // the last `shared_ptr` would drop and close the connection.
      state->held.push_back(socket);
      co_return;
    }
  }
  // 11 is HTTP/1.1.
  http::response<http::string_body> response(http::status::ok, 11);
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*body);
  // Sets Content-Length from the body.
  response.prepare_payload();
  // A client that went away meanwhile is no concern of the stub.
  (void)co_await http::async_write(*socket, response, use_tuple);
  boost::system::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<ApiStub::State> state) {
  for (;;) {
    // A fresh socket each round, because the previous one now belongs to its `serve` task.
    auto socket = std::make_shared<tcp::socket>(state->acceptor.get_executor());
    auto [ec] = co_await state->acceptor.async_accept(*socket, use_tuple);
    // Closing the acceptor in the destructor makes the pending accept fail, which ends the loop.
    if (ec) {
      co_return;
    }
    // Spawned detached, so a slow or held connection never stops further accepts.
    common::spawn(state->acceptor.get_executor(), {std::string(LOG_TARGET), "connection"}, serve(state, socket));
  }
}

} // namespace

ApiStub::ApiStub(asio::io_context &io, Handler handler) : state_(std::make_shared<State>(io)) {
  state_->handler = std::move(handler);
  // The loop runs only once the io_context runs, and the handler is already in place by then.
  common::spawn(io.get_executor(), {std::string(LOG_TARGET), "accept"}, accept_loop(state_));
}

ApiStub::~ApiStub() {
  boost::system::error_code ignored;
  // Errors are ignored because there is nothing to do about them during destruction.
  state_->acceptor.close(ignored);
  std::lock_guard lock(state_->mutex);
  for (const auto &socket : state_->held) {
    // Closing the held sockets lets clients that are waiting for an answer see the connection end.
    socket->close(ignored);
  }
}

std::uint16_t ApiStub::port() const { return state_->acceptor.local_endpoint().port(); }

std::vector<StubRequest> ApiStub::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller can inspect it without the lock while requests keep arriving.
  return state_->requests;
}

void ApiStub::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  // Affects only handler calls that take the lock after this one.
  state_->handler = std::move(handler);
}

} // namespace miner_utils::test
