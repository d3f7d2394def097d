#include "kestrom/api/server.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "answer_budget.hpp"
#include "common/clock.hpp"
#include "common/co_spawn.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "connection_table.hpp"
#include "http1_request.hpp"
#include "http2.hpp"
#include "kestrom/api/request.hpp"

namespace kestrom::api {
namespace {

const common::Log daemon_log{"kestrom"};

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

using Parser = Http1Parser;
// Each connection runs on a strand of the io_context's executor, named by its own type: an
// executor of any type would be copied through a table of calls at every step of a request.
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = beast::basic_stream<tcp, Strand>;

constexpr std::size_t BODY_PIECE = 64 * 1024;
// A body read waits with a piece this small unless more has come: hundreds of bodies that
// trickle in must not hold 64 KiB each.
constexpr std::size_t WAITING_PIECE = 1024;

// The body of the request being parsed, read piece by piece from the connection: each read
// within the idle limit, the whole by the request's deadline.
class ConnectionBody final : public BodyReader {
public:
  // `received` hears of every piece; false fails the body.
  ConnectionBody(Stream &stream, beast::flat_buffer &buffer, Parser &parser, std::chrono::milliseconds idle,
                 common::Clock::time_point deadline, std::function<bool(std::size_t)> received)
      : stream_(stream), buffer_(buffer), parser_(parser), idle_(idle), deadline_(deadline),
        received_(std::move(received)) {}

  asio::awaitable<std::expected<std::string, std::string>> next() override {
    // A body that failed stays failed: a socket read again after the peer's end of stream
    // waits for the idle limit, and the connection with it.
    if (failed_) {
      co_return std::unexpected(*failed_);
    }
    std::string piece;
    while (piece.empty() && !parser_.is_done()) {
      const auto now = common::Clock::now();
      if (now >= deadline_) {
        failed_ = std::string(BODY_TIMED_OUT);
        co_return std::unexpected(*failed_);
      }
      beast::error_code unknown;
      const auto ready = buffer_.size() + stream_.socket().available(unknown);
      piece.resize(std::clamp(ready, WAITING_PIECE, BODY_PIECE));
      auto &body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      stream_.expires_after(std::min<common::Clock::duration>(idle_, deadline_ - now));
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, asio::as_tuple(asio::use_awaitable));
      stream_.expires_never();
      if (ec && ec != http::error::need_buffer) {
        failed_ = ec == beast::error::timeout ? std::string(BODY_TIMED_OUT) : ec.message();
        co_return std::unexpected(*failed_);
      }
      piece.resize(piece.size() - body.size);
      if (!received_(piece.size())) {
        failed_ = std::string(BODY_PAST_BUDGET);
        co_return std::unexpected(*failed_);
      }
    }
    co_return piece;
  }

private:
  Stream &stream_;
  beast::flat_buffer &buffer_;
  Parser &parser_;
  const std::chrono::milliseconds idle_;
  const common::Clock::time_point deadline_;
  std::function<bool(std::size_t)> received_;
  std::optional<std::string> failed_;
};

http::response<http::string_body> to_response(HttpResponse reply, unsigned version, bool keep_alive) {
  http::response<http::string_body> response{static_cast<http::status>(reply.status), version};
  response.set(http::field::content_type, "application/json");
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_headers, "Content-Type");
  if (reply.gzip) {
    response.set(http::field::content_encoding, "gzip");
  }
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// From a burst's end to the release of its memory.
constexpr std::chrono::seconds BURST_SETTLE{1};

// The answer to a request the parser refuses, after which the connection closes.
constexpr std::string_view BAD_REQUEST = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The answer to a request past the budget of answers, or whose reply does not fit the budget of
// reply bytes, after which the connection closes.
constexpr std::string_view SERVICE_UNAVAILABLE =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Writes a refusal after which the connection closes, within `limit`.
asio::awaitable<void> write_closing(Stream &stream, std::string_view refusal, std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  co_await asio::async_write(stream, asio::buffer(refusal), asio::as_tuple(asio::use_awaitable));
}

// A request that broke HTTP, as against a peer that closed or went quiet.
bool refused_by_parser(const beast::error_code &ec) {
  return ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The reply, or for a HEAD request its headers alone: they still say how long the body is.
asio::awaitable<std::tuple<beast::error_code, std::size_t>>
write_response(Stream &stream, http::response<http::string_body> &response, bool head) {
  if (!head) {
    co_return co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  }
  http::response_serializer<http::string_body> serializer(response);
  co_return co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
}

// How a connection opens; what was read stays in the buffer.
enum class Opening { Http1, Http2, Ended };

// Whether the connection opens with the HTTP/2 preface, or ends before that is known.
asio::awaitable<Opening> opening(Stream &stream, beast::flat_buffer &buffer) {
  while (true) {
    const std::string_view seen(static_cast<const char *>(buffer.data().data()), buffer.size());
    const auto n = std::min(seen.size(), HTTP2_PREFACE.size());
    if (seen.substr(0, n) != HTTP2_PREFACE.substr(0, n)) {
      co_return Opening::Http1;
    }
    if (n == HTTP2_PREFACE.size()) {
      co_return Opening::Http2;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return Opening::Ended;
    }
    buffer.commit(got);
  }
}

// Empty lines a request may follow: HTTP/1.1 asks a server to ignore at least one (a client may
// end a body with one). More are left to the parser, which refuses them.
constexpr std::size_t EMPTY_LINES_BEFORE_REQUEST = 4;

// Waits, with no limit, for the first byte of the next request past the empty lines before it.
// False when the connection has ended first.
asio::awaitable<bool> next_request_begins(Stream &stream, beast::flat_buffer &buffer) {
  std::size_t empty_lines = 0;
  while (true) {
    const std::string_view seen(static_cast<const char *>(buffer.data().data()), buffer.size());
    const bool more_allowed = empty_lines < EMPTY_LINES_BEFORE_REQUEST;
    if (more_allowed && seen.starts_with("\r\n")) {
      buffer.consume(2);
      ++empty_lines;
      continue;
    }
    if (!seen.empty() && !(more_allowed && seen == "\r")) {
      co_return true;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return false;
    }
    buffer.commit(got);
  }
}

// An HTTP/1 answer ends with its connection: once its request has arrived whole, the socket is
// watched while the answer runs, and the peer's reset or error (or the connection closed for
// room) cancels the answer and marks its request gone. The peer's end of stream only ends the
// connection's requests: a client that stops sending once its request is sent still reads, so
// its answer is written and the connection then closes; a reset after it still cancels. The
// first byte of a next request is only peeked at, left for the parser, and ends the watch: a
// pipelining client has not gone.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
public:
  HangUpWatch(Stream::socket_type &socket, std::shared_ptr<std::atomic<bool>> gone)
      : socket_(socket), gone_(std::move(gone)), ended_(socket.get_executor()) {
    ended_.expires_at(common::Timer::time_point::max());
  }

  // Cancels the answer it is bound to when the peer hangs up.
  asio::cancellation_slot slot() { return cancel_.slot(); }

  // From the moment no byte of the request is left to read; on the connection's strand.
  void start() {
    if (watching_ || stopped_) {
      return;
    }
    watching_ = true;
    socket_.async_receive(
        asio::buffer(&peeked_, 1), asio::socket_base::message_peek,
        [self = shared_from_this()](const boost::system::error_code &ec, std::size_t n) { self->seen(ec, n); });
  }

  // The answer has ended: what the socket shows from now on is the next request's. Returns once
  // the watch has ended, so that what it saw is known before the connection reads again.
  asio::awaitable<void> stop() {
    stopped_ = true;
    if (!watching_) {
      co_return;
    }
    boost::system::error_code ignored;
    socket_.cancel(ignored);
    auto [ended] = co_await ended_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ended;
  }

  [[nodiscard]] bool hung_up() const { return hung_up_; }
  // The peer sends no more requests: its end of stream, or a failure, was seen.
  [[nodiscard]] bool peer_done() const { return peer_done_; }

private:
  void seen(const boost::system::error_code &ec, std::size_t n) {
    const bool next_request = !ec && n > 0;
    if (next_request || stopped_here(ec)) {
      finish();
      return;
    }
    peer_done_ = true;
    // A read after the end of stream would wait for the readiness it has already given: the
    // connection reads no more, and only a reset from now on ends the answer.
    if (ec == asio::error::eof && !stopped_) {
      socket_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](const boost::system::error_code &failed) {
        if (!self->stopped_here(failed)) {
          self->hang_up();
        }
        self->finish();
      });
      return;
    }
    if (ec != asio::error::eof) {
      hang_up();
    }
    finish();
  }

  // Cancelled by `stop`, as against by the connection closed for room.
  bool stopped_here(const boost::system::error_code &ec) const {
    return ec == asio::error::operation_aborted && !gone_->load();
  }

  void hang_up() {
    if (stopped_) {
      return;
    }
    hung_up_ = true;
    gone_->store(true);
    cancel_.emit(asio::cancellation_type::terminal);
  }

  void finish() {
    watching_ = false;
    ended_.cancel();
  }

  Stream::socket_type &socket_;
  const std::shared_ptr<std::atomic<bool>> gone_;
  asio::cancellation_signal cancel_;
  // Wakes `stop` when the watch has ended.
  common::Timer ended_;
  char peeked_ = 0;
  bool watching_ = false;
  bool stopped_ = false;
  bool hung_up_ = false;
  bool peer_done_ = false;
};

// What every connection of a server shares, one of each: the context (no request changes it),
// the limits, the table of connections and the budget of answers.
struct Server {
  ApiContext ctx;
  ServerLimits limits;
  std::shared_ptr<ConnectionTable> table;
  std::shared_ptr<AnswerBudget> answers;
};

// Takes the connection out of its table however the connection ends.
struct Leave {
  Leave(ConnectionTable &table, std::uint64_t id) : table(table), id(id) {}
  Leave(const Leave &) = delete;
  Leave &operator=(const Leave &) = delete;
  ~Leave() { table.leave(id); }
  ConnectionTable &table;
  std::uint64_t id;
};

asio::awaitable<void> serve_connection(Stream stream, asio::ip::address peer, std::shared_ptr<Server> server,
                                       std::uint64_t id) {
  const auto &table = server->table;
  const auto &limits = server->limits;
  // Run on the connection's strand when it is closed for room; HTTP/2 replaces it.
  const auto gone = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> close = [&stream, gone] {
    gone->store(true);
    stream.close();
  };
  if (!table->admit(id, peer, stream.get_executor(), [&close] { close(); })) {
    co_return;
  }
  const Leave leave(*table, id);
  beast::flat_buffer buffer;
  const auto opened = co_await opening(stream, buffer);
  if (opened == Opening::Ended) {
    co_return;
  }
  if (opened == Opening::Http2) {
    std::string received(static_cast<const char *>(buffer.data().data()), buffer.size());
    Http2Session::Events events;
    events.busy = [table, id](bool now) { table->set_busy(id, now); };
    events.received = [table, id](std::size_t bytes) { table->received(id, bytes); };
    events.reading = [table, id](bool now) { table->set_reading(id, now); };
    co_await serve_http2(stream.release_socket(), std::move(received), peer,
                         std::shared_ptr<ApiContext>(server, &server->ctx), std::move(events), server->answers, close,
                         limits);
    co_return;
  }
  while (true) {
    // Between requests the connection may idle; from the first byte of one, the rest of it has
    // a deadline.
    const bool begun = co_await next_request_begins(stream, buffer);
    if (!begun) {
      break;
    }
    const auto started = common::Clock::now();
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    stream.expires_after(limits.request);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    stream.expires_never();
    if (refused_by_parser(ec)) {
      co_await write_closing(stream, BAD_REQUEST, limits.request);
      break;
    }
    if (ec) {
      break;
    }
    // Refused before any work, its body unread.
    auto ticket = server->answers->take(peer);
    if (!ticket) {
      co_await write_closing(stream, SERVICE_UNAVAILABLE, limits.request);
      break;
    }
    table->set_busy(id, true);
    table->set_reading(id, !parser.is_done());
    const unsigned version = parser.get().version();
    const bool head = parser.get().method() == http::verb::head;
    const bool keep_alive = parser.get().keep_alive();
    auto request = to_request(parser, nullptr);
    request.gone = gone;
    // Watched from when the request has arrived whole, unless the next one is already here.
    const auto watch = std::make_shared<HangUpWatch>(stream.socket(), gone);
    const auto arrived = [&buffer, &watch] {
      if (buffer.size() == 0) {
        watch->start();
      }
    };
    // A JSON body is held whole until its answer ends; an upload goes on a piece at a time.
    const bool held = !is_upload(request);
    auto body = std::make_shared<ConnectionBody>(
        stream, buffer, parser, limits.body_idle, started + arrival_limit(limits, request),
        [&table = *table, id, &parser, &ticket, held, &arrived](std::size_t bytes) {
          table.received(id, bytes);
          if (parser.is_done()) {
            table.set_reading(id, false);
            arrived();
          }
          return !held || ticket->hold(bytes);
        });
    request.body = body;
    if (parser.is_done()) {
      arrived();
    }
    // The answer holds its watch: the signal its spawn is bound to outlives it.
    auto answering = [watch, &request, &ctx = server->ctx, &peer] { return handle_request(request, ctx, peer); };
    auto answer = common::co_spawn(stream.get_executor(), std::move(answering),
                                   asio::bind_cancellation_slot(watch->slot(), asio::as_tuple(asio::use_awaitable)));
    auto [thrown, reply] = co_await std::move(answer);
    co_await watch->stop();
    if (watch->hung_up()) {
      break;
    }
    if (thrown) {
      std::rethrow_exception(thrown);
    }
    // A stranger's reply counts until it is written, as over HTTP/2: one that does not fit is
    // refused as an answer past the budget is, and the connection closes.
    if (!head && !ticket->hold_reply(reply.body.size())) {
      co_await write_closing(stream, SERVICE_UNAVAILABLE, limits.request);
      break;
    }
    // The next request starts after this one's body: skip what the route left unread, unless
    // there is too much of it, then close after this reply.
    std::size_t skipped = 0;
    while (!parser.is_done() && skipped <= JSON_BODY_LIMIT) {
      auto piece = co_await body->next();
      if (!piece || piece->empty()) {
        break;
      }
      skipped += piece->size();
    }
    // A peer that has stopped sending gets its answer, and then the connection ends.
    const bool again = keep_alive && parser.is_done() && !watch->peer_done();
    auto response = to_response(std::move(reply), version, again);
    // A client that does not read its reply holds nothing for long either.
    stream.expires_after(limits.request);
    const auto [write_ec, written] = co_await write_response(stream, response, head);
    stream.expires_never();
    if (write_ec || !again) {
      break;
    }
    table->set_busy(id, false);
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Asio's reactor keeps a record for each socket it has had open at once, for the life of the
// process. Made here together they fill one block; made during a burst of connections, each
// would sit among its connection's short-lived memory and keep the heap from shrinking back.
void reserve_socket_records(const asio::any_io_executor &executor, std::size_t count) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(count);
  while (sockets.size() < count) {
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (ec) {
      break;
    }
    sockets.push_back(std::move(socket));
  }
}

bool retry_at_once(const boost::system::error_code &ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

} // namespace

std::chrono::milliseconds arrival_limit(const ServerLimits &limits, const HttpRequest &request) {
  return is_upload(request) ? limits.upload : limits.request;
}

HttpRequest to_request(const Http1Parser &parser, std::shared_ptr<BodyReader> body) {
  const auto &message = parser.get();
  HttpRequest request;
  request.method = std::string(message.method_string());
  const std::string_view target = message.target();
  request.path = std::string(target.substr(0, target.find('?')));
  if (auto it = message.find(boost::beast::http::field::content_type); it != message.end()) {
    request.content_type = std::string(it->value());
  }
  if (auto it = message.find(boost::beast::http::field::accept_encoding); it != message.end()) {
    request.accept_encoding = std::string(it->value());
  }
  request.body = std::move(body);
  return request;
}

std::expected<tcp::acceptor, std::string> bind_api_listener(const asio::any_io_executor &executor,
                                                            const tcp::endpoint &endpoint, std::size_t backlog) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    acceptor.listen(static_cast<int>(backlog), ec);
  }
  if (ec) {
    return std::unexpected(
        fmt::format("error binding to {}:{}: {}", endpoint.address().to_string(), endpoint.port(), os_error(ec).text));
  }
  return acceptor;
}

asio::awaitable<void> api_server_task(tcp::acceptor listener, ApiContext ctx, ServerLimits limits) {
  const auto executor = co_await asio::this_coro::executor;
  const auto *io_executor = executor.target<asio::io_context::executor_type>();
  if (io_executor == nullptr) {
    throw std::invalid_argument("the API server runs on an io_context's executor");
  }
  const auto io = *io_executor;
  // A moment after the burst has gone, when the last of its connections have freed their memory.
  auto after_burst = [executor, requests = ctx.requests, release = limits.after_burst] {
    if (!release) {
      return;
    }
    auto settle = std::make_shared<common::Timer>(executor, BURST_SETTLE);
    settle->async_wait(
        [settle, requests, release](const boost::system::error_code &) { (void)requests->post(release); });
  };
  auto table = std::make_shared<ConnectionTable>(limits.connections, limits.connections_per_peer, limits.burst,
                                                 std::move(after_burst));
  // Room for the table's connections, and as many again as one peer may hold for the daemon's
  // other sockets and connections being refused.
  reserve_socket_records(executor, limits.connections + limits.connections_per_peer);
  const auto gate = ctx.password_gate;
  auto answers = std::make_shared<AnswerBudget>(
      limits, AnswerBudget::Hosts{[gate](const asio::ip::address &peer) { return gate->known_host(peer); },
                                  [gate](const asio::ip::address &peer) { return gate->in_line(peer); }});
  const auto server = std::make_shared<Server>(std::move(ctx), std::move(limits), std::move(table), std::move(answers));
  std::uint64_t next_id = 0;
  while (true) {
    // Each connection on a strand of its own, where it can be closed to make room.
    const Strand strand(io);
    auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || !listener.is_open()) {
        daemon_log->error("server error: {}", ec.message());
        co_return;
      }
      if (!retry_at_once(ec)) {
        common::Timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      continue;
    }
    socket.set_option(tcp::no_delay(false), peer_ec);
    // The kernel holds this much of a stranger's replies at most; the rest waits in the daemon,
    // counted in the budget of reply bytes until it is written.
    if (!is_local_peer(peer.address())) {
      socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(server->limits.stranger_send_buffer)),
                        peer_ec);
    }
    auto connection = serve_connection(Stream(std::move(socket)), peer.address(), server, next_id++);
    common::spawn(strand, {"kestrom", "connection"}, std::move(connection));
  }
}

} // namespace kestrom::api
