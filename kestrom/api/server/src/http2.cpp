#include "http2.hpp"

#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/clock.hpp"
#include "common/spawn.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Output gathered into one socket write at most.
constexpr std::size_t WRITE_BATCH = 64 * 1024;
// Frames the session may hold for the peer before the connection is read further. A peer that
// sends without reading what comes back (PINGs, HEAD requests) fills them once the socket stops
// taking the writes, and is then read no more; the reply bytes a shut window holds back are no
// frames yet, and the write limit sees to them.
constexpr std::size_t QUEUED_FRAMES = 32;
// Input handed to the session at once: one read of many small frames cannot queue more than
// this much of answers past the bound above (a PING's answer is as long as the PING).
constexpr std::size_t FEED_PIECE = 1024;

// One connection; every member is used only on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, asio::ip::address peer, std::shared_ptr<ApiContext> ctx, Http2Session::Events events,
             std::shared_ptr<AnswerBudget> answers, const ServerLimits &limits)
      : socket_(std::move(socket)), wake_(socket_.get_executor()), taken_(socket_.get_executor()),
        write_limit_(limits.request), write_deadline_(socket_.get_executor()) {
    events.output = [this] { wake_.cancel(); };
    // The last answer's end may leave nothing to write, yet let a peer that has stopped sending go.
    events.busy = [this, busy = std::move(events.busy)](bool now) {
      if (busy) {
        busy(now);
      }
      if (!now) {
        wake_.cancel();
      }
    };
    session_ = std::make_shared<Http2Session>(socket_.get_executor(), std::move(ctx), peer, std::move(events),
                                              std::move(answers), limits);
    wake_.expires_at(common::Timer::time_point::max());
    taken_.expires_at(common::Timer::time_point::max());
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { session_->end(); }

  asio::awaitable<void> run(std::string received) {
    common::spawn(socket_.get_executor(), {"kestrom", "http2 writer"}, write_loop(shared_from_this()));
    bool ok = co_await feed(received);
    std::array<char, 16384> buffer{};
    while (ok && !session_->done() && !write_ended_) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        co_await answer_the_rest();
        break;
      }
      if (ec) {
        break;
      }
      ok = co_await feed(std::string_view(buffer.data(), n));
    }
    closed_ = true;
    session_->end();
    session_->cancel_answers();
    wake_.cancel();
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

private:
  // Hands `bytes` to the session a piece at a time, each once the frames it holds for the peer
  // are few; false when the peer broke the protocol or the connection is ending.
  asio::awaitable<bool> feed(std::string_view bytes) {
    while (!bytes.empty()) {
      while (!write_ended_ && session_->queued_frames() >= QUEUED_FRAMES) {
        // Woken when the writer has taken frames, or has ended.
        std::tuple<boost::system::error_code> woken = co_await taken_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)woken;
      }
      const auto piece = bytes.substr(0, FEED_PIECE);
      if (write_ended_ || !session_->feed(piece)) {
        co_return false;
      }
      bytes.remove_prefix(piece.size());
    }
    co_return true;
  }

  // The peer sends no more: the answers under way still end and are written, and then the writer
  // closes the connection. A reset, or the connection closed for room, ends them at once.
  asio::awaitable<void> answer_the_rest() {
    peer_done_ = true;
    session_->peer_ended();
    wake_.cancel();
    if (!write_ended_) {
      // Ends on an error of the socket, or when the writer has ended.
      std::tuple<boost::system::error_code> hung_up =
          co_await socket_.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable));
      (void)hung_up;
    }
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::string out;
    while (true) {
      // Every frame ready goes out in one write: with Nagle on, a reply's headers and data
      // written apart would wait for the peer's delayed acknowledgement.
      out.clear();
      const bool ok = self->session_->take_output(out, WRITE_BATCH);
      self->taken_.cancel();
      if (!ok) {
        break;
      }
      if (!out.empty()) {
        const bool written = co_await self->write(out);
        if (!written) {
          break;
        }
        self->session_->written();
        continue;
      }
      // A peer that has stopped sending cannot open a window any more: what it shut stays.
      const bool answered = self->peer_done_ && self->session_->answers_running() == 0;
      if (self->closed_ || answered || self->session_->done()) {
        break;
      }
      // A reply the peer does not take in time holds its memory no longer.
      const auto since = self->session_->undrained_since();
      const auto late = since ? *since + self->write_limit_ : common::Timer::time_point::max();
      if (common::Clock::now() >= late) {
        self->close();
        break;
      }
      self->wake_.expires_at(late);
      // Woken by a cancel (new input was fed, a reply submitted, a body read or the last answer
      // ended) or when the oldest reply waiting is late.
      std::tuple<boost::system::error_code> woken =
          co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)woken;
    }
    self->write_ended_ = true;
    self->taken_.cancel();
    boost::system::error_code ignored;
    // Ends the reader's wait, whether for input or for a hang-up.
    self->socket_.cancel(ignored);
    self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

  // Writes `out` whole; a peer that does not read it within the limit loses the connection.
  asio::awaitable<bool> write(const std::string &out) {
    write_deadline_.expires_after(write_limit_);
    write_deadline_.async_wait([weak = weak_from_this()](const boost::system::error_code &ec) {
      if (auto self = weak.lock(); self && !ec) {
        self->close();
      }
    });
    auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    write_deadline_.cancel();
    co_return !ec;
  }

  tcp::socket socket_;
  common::Timer wake_;
  // Wakes the reader when the writer has taken frames from the session.
  common::Timer taken_;
  const std::chrono::milliseconds write_limit_;
  common::Timer write_deadline_;
  std::shared_ptr<Http2Session> session_;
  bool closed_ = false;
  // The peer's end of stream has come.
  bool peer_done_ = false;
  bool write_ended_ = false;
};

} // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received, asio::ip::address peer,
                                  std::shared_ptr<ApiContext> ctx, Http2Session::Events events,
                                  std::shared_ptr<AnswerBudget> answers, std::function<void()> &close,
                                  const ServerLimits &limits) {
  auto connection = std::make_shared<Connection>(std::move(socket), peer, std::move(ctx), std::move(events),
                                                 std::move(answers), limits);
  close = [weak = std::weak_ptr<Connection>(connection)] {
    if (auto alive = weak.lock()) {
      alive->close();
    }
  };
  co_await connection->run(std::move(received));
}

} // namespace kestrom::api
