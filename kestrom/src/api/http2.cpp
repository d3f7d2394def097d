/*
 * Serves HTTP/2 on one accepted socket by driving an nghttp2 server session from a reader
 * coroutine and a writer coroutine on a single strand. The reader feeds socket bytes into the
 * session, whose callbacks build a `Stream` per request and, once a request ends, spawn an
 * `answer` task that calls `handle_request` and submits the reply. The timer `wake_` works as an
 * event: it is armed to never expire, and every `cancel` wakes the writer to drain queued frames.
 * `closed_` tells the writer and any pending answers that reading has stopped.
 */
#include "http2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <map>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/spawn.hpp"
#include "kestrom/api/request.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// An HTTP/2 request body is held whole; an update archive belongs on HTTP/1.
constexpr std::size_t STREAM_BODY_LIMIT = 64 << 20;
// Output gathered into one socket write at most.
constexpr std::size_t WRITE_BATCH = 64 * 1024;

// One request's state: headers, a body capped at `STREAM_BODY_LIMIT`, and the reply that
// `read_reply` hands to nghttp2 piece by piece.
struct Stream {
  HttpRequest request;
  std::string body;
  // Once set, it stays set for the stream, and the request is refused when it ends.
  bool too_large = false;
  // The reply, sent from `sent` on.
  std::string reply;
  std::size_t sent = 0;
};

// One connection; every member is used only on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  // `this` is the user pointer passed to every callback, so the session must not outlive the
  // object; the destructor deletes it.
  Connection(tcp::socket socket, asio::ip::address peer, ApiContext ctx, asio::strand<asio::any_io_executor> strand)
      : socket_(std::move(socket)), peer_(peer), ctx_(std::move(ctx)), strand_(strand), wake_(strand) {
    nghttp2_session_callbacks *callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_close);
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    // Limits the client to 100 open streams; this SETTINGS frame is only queued here and goes out
    // on the writer's first drain.
    const nghttp2_settings_entry settings{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &settings, 1);
    // An expiry at the maximum time point means a wait ends only through `cancel`.
    wake_.expires_at(common::Timer::time_point::max());
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { nghttp2_session_del(session_); }

  // The writer is spawned first so that frames queued while feeding `received` (the preface and
  // anything after it) have a drainer.
  asio::awaitable<void> run(std::string received) {
    auto self = shared_from_this();
    common::spawn(strand_, {"kestrom", "http2 writer"}, write_loop(self));
    bool ok = feed(received);
    std::array<char, 16384> buffer{};
    // Reading stops on a socket error, on a fatal `feed`, or once nghttp2 no longer wants input,
    // for example after GOAWAY.
    while (ok && nghttp2_session_want_read(session_) != 0) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      ok = feed(std::string_view(buffer.data(), n));
    }
    // The writer sees `closed_` and exits after its next drain; pending answers see it and submit
    // nothing.
    closed_ = true;
    wake_.cancel();
  }

private:
  static Connection &of(void *user) { return *static_cast<Connection *>(user); }

  // A negative result from `nghttp2_session_mem_recv` is a fatal protocol error. The cancel wakes
  // the writer in any case, since the callbacks may have queued frames such as SETTINGS
  // acknowledgements or RST_STREAM.
  bool feed(std::string_view bytes) {
    const auto used = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    wake_.cancel();
    return used >= 0;
  }

  // Takes its own shared_ptr, so the connection outlives the reader until the writer ends and
  // shuts the socket down.
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::string out;
    while (true) {
      // Every frame ready goes out in one write: with Nagle on, a reply's headers and data
      // written apart would wait for the peer's delayed acknowledgement.
      out.clear();
      ssize_t n = 0;
      const uint8_t *data = nullptr;
      // The batch is checked only before each chunk, so one write can exceed 64 KiB by up to one
      // chunk.
      while (out.size() < WRITE_BATCH && (n = nghttp2_session_mem_send(self->session_, &data)) > 0) {
        out.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
      }
      // A negative `n` is a fatal session error, and the connection ends.
      if (n < 0) {
        break;
      }
      if (!out.empty()) {
        auto [ec, written] =
            co_await asio::async_write(self->socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          break;
        }
        // After a write more frames may be ready, so it drains again before waiting.
        continue;
      }
      // With nothing to send, it stops if reading has ended or the session has finished both ways.
      if (self->closed_ ||
          (nghttp2_session_want_read(self->session_) == 0 && nghttp2_session_want_write(self->session_) == 0)) {
        break;
      }
      // Re-armed before each wait, since a cancel only ends the wait in progress.
      self->wake_.expires_at(common::Timer::time_point::max());
      // Woken by a cancel: new input was fed or a reply submitted.
      std::tuple<boost::system::error_code> woken =
          co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)woken;
    }
    boost::system::error_code ignored;
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Only request HEADERS open a `Stream`; trailers and other header blocks reuse or ignore the
  // entry.
  static int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(user).streams_[frame->hd.stream_id] = std::make_shared<Stream>();
    }
    return 0;
  }

  static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                       const uint8_t *value, size_t valuelen, uint8_t, void *user) {
    // Headers of streams never opened as requests are ignored.
    const auto found = of(user).streams_.find(frame->hd.stream_id);
    if (found == of(user).streams_.end()) {
      return 0;
    }
    auto &request = found->second->request;
    const std::string_view key(reinterpret_cast<const char *>(name), namelen);
    std::string text(reinterpret_cast<const char *>(value), valuelen);
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      // The query is cut off: "/status?x=1" becomes "/status".
      request.path = text.substr(0, text.find('?'));
    } else if (key == "content-type" && !request.content_type) {
      request.content_type = std::move(text);
    } else if (key == "accept-encoding" && !request.accept_encoding) {
      request.accept_encoding = std::move(text);
    }
    return 0;
  }

  static int on_data(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len, void *user) {
    const auto found = of(user).streams_.find(stream_id);
    if (found != of(user).streams_.end()) {
      auto &stream = *found->second;
      // Example: with 64 MiB minus 10 bytes held, a 16-byte chunk sets `too_large`; that chunk and
      // every later one are dropped.
      stream.too_large = stream.too_large || stream.body.size() + len > STREAM_BODY_LIMIT;
      if (!stream.too_large) {
        stream.body.append(reinterpret_cast<const char *>(data), len);
      }
    }
    return 0;
  }

  static int on_frame(nghttp2_session *session, const nghttp2_frame *frame, void *user) {
    // END_STREAM on HEADERS or DATA marks the request complete, whether or not it carried a body.
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (!request_end) {
      return 0;
    }
    auto &self = of(user);
    const auto found = self.streams_.find(frame->hd.stream_id);
    if (found == self.streams_.end()) {
      return 0;
    }
    if (found->second->too_large) {
      // An oversized request is reset with REFUSED_STREAM and never reaches `handle_request`.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    // Each request runs as its own task on the strand; the shared `Stream` keeps its state alive
    // even if `on_close` drops the map entry first.
    common::spawn(self.strand_, {"kestrom", "http2 stream"},
                  answer(self.shared_from_this(), frame->hd.stream_id, found->second));
    return 0;
  }

  static int on_close(nghttp2_session *, int32_t stream_id, uint32_t, void *user) {
    // Removing the entry is what `answer` checks to skip replies for streams the peer has reset.
    of(user).streams_.erase(stream_id);
    return 0;
  }

  // Copies as much of the unsent reply as nghttp2 asks for and sets EOF once `sent` reaches the
  // end; an empty reply gives 0 bytes and EOF on the first call.
  static ssize_t read_reply(nghttp2_session *, int32_t, uint8_t *buf, size_t length, uint32_t *flags,
                            nghttp2_data_source *source, void *) {
    auto &stream = *static_cast<Stream *>(source->ptr);
    const auto n = std::min(length, stream.reply.size() - stream.sent);
    std::copy_n(stream.reply.data() + stream.sent, n, buf);
    stream.sent += n;
    if (stream.sent == stream.reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }

  // One request stream: its reply, submitted once handle_request has produced it.
  static asio::awaitable<void> answer(std::shared_ptr<Connection> self, int32_t id, std::shared_ptr<Stream> stream) {
    // The body moves into the request, leaving `Stream::body` empty.
    stream->request.body = std::make_shared<StringBody>(std::move(stream->body));
    // Each request gets its own copy of the context.
    ApiContext request_ctx = self->ctx_;
    auto reply = co_await handle_request(stream->request, request_ctx, self->peer_);
    // During the await the connection may have stopped reading or the stream may have closed, and
    // then no reply is submitted.
    if (self->closed_ || !self->streams_.contains(id)) {
      co_return;
    }
    stream->reply = std::move(reply.body);
    const std::string length = std::to_string(stream->reply.size());
    const auto header = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(name.data())),
                        reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    // The status is always 200, whatever `handle_request` returned. The name-value pairs point
    // into literals and `length`, and nghttp2 copies them at submission because the flags are
    // NONE.
    std::vector<nghttp2_nv> headers{header(":status", "200"), header("content-type", "application/json"),
                                    header("access-control-allow-origin", "*"),
                                    header("access-control-allow-headers", "Content-Type")};
    if (reply.gzip) {
      headers.push_back(header("content-encoding", "gzip"));
    }
    headers.push_back(header("content-length", length));
    nghttp2_data_provider provider{};
    // `read_reply` gets a raw pointer to the `Stream`, which stays alive through the shared_ptr
    // held in `streams_`.
    provider.source.ptr = stream.get();
    provider.read_callback = &Connection::read_reply;
    nghttp2_submit_response(self->session_, id, headers.data(), headers.size(), &provider);
    // Wakes the writer so that the queued HEADERS and DATA go out.
    self->wake_.cancel();
  }

  tcp::socket socket_;
  asio::ip::address peer_;
  ApiContext ctx_;
  asio::strand<asio::any_io_executor> strand_;
  // Used as an event: `cancel` wakes the writer, the only one that waits on it.
  common::Timer wake_;
  nghttp2_session *session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool closed_ = false;
};

} // namespace

// Makes a strand for the connection and awaits `run` on it, so every member is touched from that
// strand only.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string received, asio::ip::address peer, ApiContext ctx) {
  auto strand = asio::make_strand(socket.get_executor());
  auto connection = std::make_shared<Connection>(std::move(socket), peer, std::move(ctx), strand);
  auto run = [connection, received = std::move(received)]() mutable { return connection->run(std::move(received)); };
  co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

} // namespace kestrom::api
