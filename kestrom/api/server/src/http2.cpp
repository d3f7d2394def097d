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

// One connection; every member is used only on the socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, asio::ip::address peer, std::shared_ptr<ApiContext> ctx, Http2Session::Events events,
             std::shared_ptr<AnswerBudget> answers, const ServerLimits &limits)
      : socket_(std::move(socket)), wake_(socket_.get_executor()), write_limit_(limits.request),
        write_deadline_(socket_.get_executor()) {
    events.output = [this] { wake_.cancel(); };
    session_ = std::make_shared<Http2Session>(socket_.get_executor(), std::move(ctx), peer, std::move(events),
                                              std::move(answers), limits);
    wake_.expires_at(common::Timer::time_point::max());
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { session_->end(); }

  asio::awaitable<void> run(std::string received) {
    common::spawn(socket_.get_executor(), {"kestrom", "http2 writer"}, write_loop(shared_from_this()));
    bool ok = session_->feed(received);
    std::array<char, 16384> buffer{};
    while (ok && !session_->done()) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        break;
      }
      ok = session_->feed(std::string_view(buffer.data(), n));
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
  static asio::awaitable<void> write_loop(std::shared_ptr<Connection> self) {
    std::string out;
    while (true) {
      // Every frame ready goes out in one write: with Nagle on, a reply's headers and data
      // written apart would wait for the peer's delayed acknowledgement.
      out.clear();
      if (!self->session_->take_output(out, WRITE_BATCH)) {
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
      if (self->closed_ || self->session_->done()) {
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
      // Woken by a cancel (new input was fed, a reply submitted or a body read) or when the
      // oldest reply waiting is late.
      std::tuple<boost::system::error_code> woken =
          co_await self->wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)woken;
    }
    boost::system::error_code ignored;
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
  const std::chrono::milliseconds write_limit_;
  common::Timer write_deadline_;
  std::shared_ptr<Http2Session> session_;
  bool closed_ = false;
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
