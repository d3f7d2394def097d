#include "http2_session.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/api/server.hpp"

namespace kestrom::api {

namespace asio = boost::asio;

namespace {

// What a body cut short by the peer's end of stream fails with, in HTTP/1's parser's words.
constexpr std::string_view BODY_CUT_SHORT = "partial message";

nghttp2_nv header_field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(name.data())),
                    reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

} // namespace

struct Http2Session::Stream {
  Stream(std::int32_t id, const asio::any_io_executor &executor)
      : id(id), started(common::Clock::now()), body_wake(executor) {
    request.gone = gone;
  }

  std::int32_t id;
  common::Clock::time_point started;
  // Set when the stream or its connection closes.
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  HttpRequest request;
  std::size_t header_bytes = 0;
  bool refused = false;
  // Its header list went past the limit: answered 431 once the list has ended.
  bool headers_too_large = false;
  // Its answer has started, counted by `ticket` until it ends, or while its reply is `holding`
  // until the reply has gone into frames.
  bool answered = false;
  std::optional<AnswerBudget::Ticket> ticket;
  bool holding = false;
  // A JSON body is held whole by its route until the answer ends (`held` bytes); an upload goes
  // on a piece at a time. The stream window still to grant.
  bool upload = false;
  std::size_t held = 0;
  std::size_t grant_left = 0;
  // The body as it arrives: read by the route from `arrived`, woken by `body_wake`.
  std::string arrived;
  bool body_ended = false;
  std::optional<std::string> body_failed;
  // The route is done with the body: what still comes is dropped.
  bool body_dropped = false;
  common::Timer body_wake;
  // Ends its answer.
  asio::cancellation_signal cancel;
  // The reply, sent from `sent` on; when it was submitted and whether all of it has gone into
  // frames.
  std::string reply;
  std::size_t sent = 0;
  std::optional<common::Clock::time_point> replied;
  bool drained = false;
};

// The body of one stream, as its route reads it.
class Http2Session::Body final : public BodyReader {
public:
  Body(std::weak_ptr<Http2Session> session, std::shared_ptr<Stream> stream, std::chrono::milliseconds idle,
       common::Clock::time_point deadline)
      : session_(std::move(session)), stream_(std::move(stream)), idle_(idle), deadline_(deadline) {}

  asio::awaitable<std::expected<std::string, std::string>> next() override {
    auto &stream = *stream_;
    while (true) {
      if (!stream.arrived.empty()) {
        auto piece = std::exchange(stream.arrived, std::string());
        if (auto session = session_.lock()) {
          session->taken(stream, piece.size());
        }
        co_return piece;
      }
      if (stream.body_ended) {
        co_return std::string();
      }
      if (stream.body_failed) {
        co_return std::unexpected(*stream.body_failed);
      }
      const auto now = common::Clock::now();
      if (now >= deadline_) {
        co_return std::unexpected(std::string(BODY_TIMED_OUT));
      }
      stream.body_wake.expires_after(std::min<common::Clock::duration>(idle_, deadline_ - now));
      auto [ec] = co_await stream.body_wake.async_wait(asio::as_tuple(asio::use_awaitable));
      const bool woken = !stream.arrived.empty() || stream.body_ended || stream.body_failed;
      if (!ec && !woken) {
        co_return std::unexpected(std::string(BODY_TIMED_OUT));
      }
    }
  }

private:
  std::weak_ptr<Http2Session> session_;
  std::shared_ptr<Stream> stream_;
  const std::chrono::milliseconds idle_;
  const common::Clock::time_point deadline_;
};

// Counts a request being answered from its start until its task ends, in the session and in
// the server's budget. It holds the session: a task dropped unfinished (at shutdown) may let its
// other parameters go first.
class Http2Session::Answering {
public:
  Answering(std::shared_ptr<Http2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {
    session_->running_.insert(stream_);
    if (session_->answers_++ == 0 && session_->events_.busy) {
      session_->events_.busy(true);
    }
  }
  Answering(const Answering &) = delete;
  Answering &operator=(const Answering &) = delete;
  ~Answering() {
    session_->running_.erase(stream_);
    session_->let_go(*stream_);
    if (!stream_->holding) {
      stream_->ticket.reset();
    }
    if (--session_->answers_ == 0 && session_->events_.busy) {
      session_->events_.busy(false);
    }
  }

private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Stream> stream_;
};

struct Http2Session::Callbacks {
  static Http2Session &of(void *user) { return *static_cast<Http2Session *>(user); }

  static int on_begin_headers(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto &self = of(user);
      self.streams_[frame->hd.stream_id] = std::make_shared<Stream>(frame->hd.stream_id, self.executor_);
    }
    return 0;
  }

  static int on_header(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t namelen,
                       const uint8_t *value, size_t valuelen, uint8_t, void *user) {
    const auto stream = of(user).find(frame->hd.stream_id);
    if (!stream || stream->refused || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      return 0;
    }
    stream->header_bytes += namelen + valuelen + 32;
    if (stream->header_bytes > HEADER_LIST_LIMIT) {
      // nghttp2 decodes the rest of the block, which is not kept.
      stream->refused = true;
      stream->headers_too_large = true;
      return 0;
    }
    auto &request = stream->request;
    const std::string_view key(reinterpret_cast<const char *>(name), namelen);
    std::string text(reinterpret_cast<const char *>(value), valuelen);
    if (key == ":method") {
      request.method = std::move(text);
    } else if (key == ":path") {
      request.path = text.substr(0, text.find('?'));
    } else if (key == "content-type" && !request.content_type) {
      request.content_type = std::move(text);
    } else if (key == "accept-encoding" && !request.accept_encoding) {
      request.accept_encoding = std::move(text);
    }
    return 0;
  }

  static int on_data(nghttp2_session *, uint8_t, int32_t stream_id, const uint8_t *data, size_t len, void *user) {
    auto &self = of(user);
    const auto stream = self.find(stream_id);
    if (!stream || stream->body_dropped || stream->refused || !stream->ticket) {
      self.consumed_later_.emplace_back(stream_id, len);
      return 0;
    }
    // Bytes past its address's budget fail the request, and are not kept.
    if (!stream->upload && !stream->ticket->hold(len)) {
      stream->refused = true;
      stream->body_failed = std::string(BODY_PAST_BUDGET);
      stream->body_wake.cancel();
      nghttp2_submit_rst_stream(self.session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
      self.consumed_later_.emplace_back(stream_id, len);
      return 0;
    }
    stream->arrived.append(reinterpret_cast<const char *>(data), len);
    stream->body_wake.cancel();
    if (self.events_.received) {
      self.events_.received(len);
    }
    return 0;
  }

  static int on_frame(nghttp2_session *, const nghttp2_frame *frame, void *user) {
    auto &self = of(user);
    const auto stream = self.find(frame->hd.stream_id);
    if (!stream || (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)) {
      return 0;
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      stream->body_ended = true;
      stream->body_wake.cancel();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (stream->headers_too_large) {
        const std::array fields{header_field(":status", "431"), header_field("content-length", "0")};
        nghttp2_submit_response(self.session_, stream->id, fields.data(), fields.size(), nullptr);
      } else if (!stream->refused) {
        self.start_answer(stream);
      }
    }
    return 0;
  }

  static int on_frame_sent(nghttp2_session *session, const nghttp2_frame *frame, void *user) {
    // The reply is out while the peer is still sending a body nobody reads: stop it.
    const auto stream = of(user).find(frame->hd.stream_id);
    if (stream && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !stream->body_ended) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_close(nghttp2_session *, int32_t stream_id, uint32_t, void *user) {
    auto &self = of(user);
    if (const auto stream = self.find(stream_id)) {
      stream->gone->store(true);
      // A reply all in frames stays counted until they are written.
      if (!stream->drained) {
        reply_gone(*stream);
      }
      if (!stream->body_ended) {
        stream->body_failed = "stream reset";
        stream->body_wake.cancel();
      }
      self.streams_.erase(stream_id);
    }
    return 0;
  }

  static ssize_t read_reply(nghttp2_session *, int32_t stream_id, uint8_t *buf, size_t length, uint32_t *flags,
                            nghttp2_data_source *source, void *user) {
    auto &stream = *static_cast<Stream *>(source->ptr);
    const auto n = std::min(length, stream.reply.size() - stream.sent);
    std::copy_n(stream.reply.data() + stream.sent, n, buf);
    stream.sent += n;
    if (stream.sent == stream.reply.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.drained = true;
      std::string().swap(stream.reply);
      auto &self = of(user);
      self.unwritten_.push_back(self.find(stream_id));
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session(asio::any_io_executor executor, std::shared_ptr<ApiContext> ctx, asio::ip::address peer,
                           Events events, std::shared_ptr<AnswerBudget> answers, const ServerLimits &limits)
    : executor_(std::move(executor)), ctx_(std::move(ctx)), peer_(peer), events_(std::move(events)),
      budget_(std::move(answers)), limits_(limits) {
  nghttp2_session_callbacks *callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::on_frame);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Callbacks::on_frame_sent);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::on_close);
  nghttp2_option *options = nullptr;
  nghttp2_option_new(&options);
  // The window opens as the routes read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_session_server_new2(&session_, callbacks, this, options);
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  const std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, MAX_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HEADER_LIST_LIMIT},
  }};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
}

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

bool Http2Session::feed(std::string_view bytes) {
  const auto used =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  for (const auto &[id, n] : std::exchange(consumed_later_, {})) {
    consume(id, n);
  }
  update_reading();
  notify_output();
  return used >= 0;
}

bool Http2Session::take_output(std::string &out, std::size_t limit) {
  const std::uint8_t *data = nullptr;
  while (out.size() < limit) {
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      return false;
    }
    if (n == 0) {
      break;
    }
    out.append(reinterpret_cast<const char *>(data), static_cast<std::size_t>(n));
  }
  return true;
}

void Http2Session::written() {
  for (const auto &stream : std::exchange(unwritten_, {})) {
    reply_gone(*stream);
  }
}

bool Http2Session::done() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

std::size_t Http2Session::queued_frames() const { return nghttp2_session_get_outbound_queue_size(session_); }

void Http2Session::peer_ended() {
  fail_bodies(BODY_CUT_SHORT);
  update_reading();
}

void Http2Session::end() {
  ended_ = true;
  // Answers still running outlive the connection: they tell it nothing any more.
  events_ = {};
  for (const auto &[id, stream] : streams_) {
    stream->gone->store(true);
  }
  fail_bodies("connection closed");
}

void Http2Session::fail_bodies(std::string_view why) {
  for (const auto &[id, stream] : streams_) {
    if (!stream->body_ended && !stream->body_failed) {
      stream->body_failed = std::string(why);
      stream->body_wake.cancel();
    }
  }
}

void Http2Session::cancel_answers() {
  // Each answer ends at its next wait; a copy, as one may end at once.
  const auto running = running_;
  for (const auto &stream : running) {
    stream->cancel.emit(asio::cancellation_type::terminal);
  }
}

std::optional<common::Clock::time_point> Http2Session::undrained_since() const {
  std::optional<common::Clock::time_point> since;
  for (const auto &[id, stream] : streams_) {
    if (stream->replied && !stream->drained && (!since || *stream->replied < *since)) {
      since = stream->replied;
    }
  }
  return since;
}

std::shared_ptr<Http2Session::Stream> Http2Session::find(std::int32_t id) const {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : found->second;
}

void Http2Session::start_answer(const std::shared_ptr<Stream> &stream) {
  // Streams the peer reset early still have their answers running: they count too.
  auto ticket = answers_ < MAX_STREAMS ? budget_->take(peer_) : std::nullopt;
  if (!ticket) {
    stream->refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  stream->answered = true;
  stream->ticket.emplace(std::move(*ticket));
  stream->upload = is_upload(stream->request);
  // Granted as the route reads, a JSON body's window never lets it go much past its limit; a
  // window update waits for half a window's worth, hence a window more than the limit.
  stream->grant_left = stream->upload ? std::numeric_limits<std::size_t>::max() : JSON_BODY_LIMIT;
  auto answering = std::make_unique<Answering>(shared_from_this(), stream);
  // The spawn's end holds the stream: the signal the spawn is bound to must outlive the spawn,
  // which resumes once more after its answer has ended, when the stream may already be closed.
  auto ended = [stream](const std::exception_ptr &) {};
  common::spawn(executor_, {"kestrom", "http2 stream"}, answer(shared_from_this(), stream, std::move(answering)),
                std::move(ended), stream->cancel.slot());
}

asio::awaitable<void> Http2Session::answer(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                           std::unique_ptr<Answering> answering) {
  // The body reader holds the stream; the stream must not hold it back.
  HttpRequest request = stream->request;
  request.body = std::make_shared<Body>(self, stream, self->limits_.body_idle,
                                        stream->started + arrival_limit(self->limits_, request));
  auto reply = co_await handle_request(request, *self->ctx_, self->peer_);
  self->submit_reply(*stream, std::move(reply));
  answering.reset();
}

void Http2Session::submit_reply(Stream &stream, HttpResponse reply) {
  stream.body_dropped = true;
  update_reading();
  consume(stream.id, std::exchange(stream.arrived, std::string()).size());
  if (ended_ || !streams_.contains(stream.id)) {
    return;
  }
  stream.reply = std::move(reply.body);
  // A HEAD request's answer ends with its headers.
  const bool head = stream.request.method == "HEAD";
  if (!head && !stream.ticket->hold_reply(stream.reply.size())) {
    // Its address holds replies enough: this one is not kept.
    std::string().swap(stream.reply);
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_ENHANCE_YOUR_CALM);
    notify_output();
    return;
  }
  stream.holding = !head;
  const std::string status = std::to_string(reply.status);
  const std::string length = std::to_string(stream.reply.size());
  if (head) {
    // Only its length goes out: a peer that does not read keeps no body waiting behind its headers.
    std::string().swap(stream.reply);
  }
  std::vector<nghttp2_nv> headers{header_field(":status", status), header_field("content-type", "application/json"),
                                  header_field("access-control-allow-origin", "*"),
                                  header_field("access-control-allow-headers", "Content-Type")};
  if (reply.gzip) {
    headers.push_back(header_field("content-encoding", "gzip"));
  }
  headers.push_back(header_field("content-length", length));
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Callbacks::read_reply;
  stream.replied = common::Clock::now();
  stream.drained = head;
  nghttp2_submit_response(session_, stream.id, headers.data(), headers.size(), head ? nullptr : &provider);
  notify_output();
}

void Http2Session::consume(std::int32_t id, std::size_t bytes) {
  if (bytes == 0 || ended_) {
    return;
  }
  nghttp2_session_consume(session_, id, bytes);
  notify_output();
}

void Http2Session::taken(Stream &stream, std::size_t bytes) {
  if (ended_) {
    return;
  }
  const auto grant = std::min(bytes, stream.grant_left);
  stream.grant_left -= grant;
  if (grant > 0) {
    nghttp2_session_consume_stream(session_, stream.id, grant);
  }
  if (stream.upload) {
    nghttp2_session_consume_connection(session_, bytes);
  } else {
    stream.held += bytes;
  }
  notify_output();
}

void Http2Session::let_go(Stream &stream) {
  if (ended_ || stream.held == 0) {
    return;
  }
  nghttp2_session_consume_connection(session_, std::exchange(stream.held, 0));
  notify_output();
}

void Http2Session::reply_gone(Stream &stream) {
  if (!stream.holding) {
    return;
  }
  stream.holding = false;
  stream.ticket.reset();
  std::string().swap(stream.reply);
}

void Http2Session::update_reading() {
  const bool reading = std::ranges::any_of(streams_, [](const auto &entry) {
    const Stream &s = *entry.second;
    return s.answered && !s.body_ended && !s.body_dropped && !s.body_failed;
  });
  if (reading != std::exchange(reading_, reading) && events_.reading) {
    events_.reading(reading);
  }
}

void Http2Session::notify_output() const {
  if (events_.output) {
    events_.output();
  }
}

} // namespace kestrom::api
