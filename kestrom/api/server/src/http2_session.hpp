#pragma once
// The HTTP/2 protocol of one connection, apart from its socket: nghttp2's server session, fed
// with the bytes read from the peer, handing out the frames to send. Every request stream is
// answered by `handle_request` as a task of its own, started once its headers are in; its body
// reaches the route piece by piece as it arrives, and the peer may send only what the route has
// read plus a window, so no body is ever held whole.
//
// Against a hostile peer: a header list over 8 KiB is answered 431 without being kept, at most
// 16 streams are open and at most 16 requests are being answered at once (streams reset early
// included), each also counted in the server's budget of answers until its reply's frames are
// written, a reply counted in the server's budget of reply bytes until then too (one that does
// not fit resets its stream), a body that stalls, or does not arrive whole in time, fails its
// request (the server's limits), a body the route left unread is dropped and its stream reset
// once the reply is out, the answers still running when the connection ends are cancelled, and
// a reply the peer does not take within the server's request limit (its window kept shut)
// closes the connection, as an HTTP/1 reply not written in that time does. The peer's end of
// stream ends the bodies still to come, not the answers under way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "answer_budget.hpp"
#include "common/clock.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/api/http_request.hpp"
#include "kestrom/api/server.hpp"

struct nghttp2_session;

namespace kestrom::api {

// "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
inline constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Session : public std::enable_shared_from_this<Http2Session> {
public:
  // Streams open at once, and requests being answered at once.
  static constexpr std::size_t MAX_STREAMS = 16;
  // The header list of one request (names, values and 32 bytes each, as HTTP/2 counts them):
  // the API's paths are short and its requests carry a content type at most (a form's boundary)
  // beside a browser's usual headers, which stay well within it.
  static constexpr std::size_t HEADER_LIST_LIMIT = 8 * 1024;
  // Body bytes the peer may send ahead of its route, per stream; more is granted as the route
  // reads, for a JSON body up to its limit.
  static constexpr std::int32_t STREAM_WINDOW = 16 * 1024;
  // Body bytes of a connection in memory: those not yet read, and those of JSON bodies read
  // until their answers end. Above the JSON limit, so that one body can go past it.
  static constexpr std::int32_t CONNECTION_WINDOW = 128 * 1024;

  // Each runs on the session's executor.
  struct Events {
    // Frames may be ready: take_output has more.
    std::function<void()> output;
    // Whether a request is being answered (from its headers until its reply is submitted).
    std::function<void(bool busy)> busy;
    // Whether a request being answered still waits for its body.
    std::function<void(bool reading)> reading;
    // Request body bytes that arrived.
    std::function<void(std::size_t bytes)> received;
  };

  // `executor` is a strand: every call and every answer runs on it. Every answer shares `ctx`
  // and is counted in `answers`.
  Http2Session(boost::asio::any_io_executor executor, std::shared_ptr<ApiContext> ctx, boost::asio::ip::address peer,
               Events events, std::shared_ptr<AnswerBudget> answers, const ServerLimits &limits = {});
  Http2Session(const Http2Session &) = delete;
  Http2Session &operator=(const Http2Session &) = delete;
  ~Http2Session();

  // The bytes read from the peer, the preface first; false when the peer broke the protocol
  // and the connection is to end.
  bool feed(std::string_view bytes);
  // Appends the frames ready to `out` while it is shorter than `limit`; false when the session
  // failed.
  bool take_output(std::string &out, std::size_t limit);
  // The output taken last has been written: the replies it ended are let go.
  void written();
  // Nothing more to read and nothing more to write: the connection may close.
  [[nodiscard]] bool done() const;
  // Frames waiting to be taken, but the DATA of replies.
  [[nodiscard]] std::size_t queued_frames() const;
  // The peer sends no more: bodies still awaited fail; the answers go on and their replies are
  // still submitted.
  void peer_ended();
  // The connection is gone: bodies still awaited fail and no reply is submitted any more.
  void end();
  // Work for a peer that has gone ends with its connection: the answers still running are
  // cancelled. Not while the executor is torn down, when a cancellation has nowhere to go.
  void cancel_answers();
  [[nodiscard]] std::size_t answers_running() const { return answers_; }
  // Since when the oldest reply submitted has waited for the peer to take the rest of it, if
  // one waits.
  [[nodiscard]] std::optional<common::Clock::time_point> undrained_since() const;

private:
  struct Stream;
  class Body;
  class Answering;
  // nghttp2's callbacks.
  struct Callbacks;
  friend class Body;
  friend struct Callbacks;

  std::shared_ptr<Stream> find(std::int32_t id) const;
  void start_answer(const std::shared_ptr<Stream> &stream);
  static boost::asio::awaitable<void> answer(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                             std::unique_ptr<Answering> answering);
  void submit_reply(Stream &stream, HttpResponse reply);
  // Lets the peer send `bytes` more on the stream and the connection.
  void consume(std::int32_t id, std::size_t bytes);
  // The route read `bytes` of the stream's body: its window opens for as much as the route will
  // still take, the connection's once the bytes are let go.
  void taken(Stream &stream, std::size_t bytes);
  // The answer has ended: the JSON body bytes it held are let go.
  void let_go(Stream &stream);
  // The stream's reply held for the peer has been written, or will not be: its answer's ticket
  // and memory are let go.
  static void reply_gone(Stream &stream);
  void notify_output() const;
  // Bodies still to come end with `why`.
  void fail_bodies(std::string_view why);
  // Tells `events_.reading` when whether a stream waits for its body has changed.
  void update_reading();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ApiContext> ctx_;
  boost::asio::ip::address peer_;
  Events events_;
  std::shared_ptr<AnswerBudget> budget_;
  ServerLimits limits_;
  nghttp2_session *session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  // Window given back from inside nghttp2's callbacks, applied once it returns.
  std::vector<std::pair<std::int32_t, std::size_t>> consumed_later_;
  std::size_t answers_ = 0;
  // The streams whose answers run, to be cancelled when the connection ends.
  std::set<std::shared_ptr<Stream>> running_;
  // Streams whose replies have all gone into the output taken last, not yet written.
  std::vector<std::shared_ptr<Stream>> unwritten_;
  bool reading_ = false;
  bool ended_ = false;
};

} // namespace kestrom::api
