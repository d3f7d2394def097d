/*
 * Provides an in-memory Stream for tests. MemoryStream is the client's side: it reads strings that
 * PoolEnd::send pushes through an unbounded channel, and it appends its writes to the PoolEnd's
 * written_ buffer. Both sides share the PoolEnd by shared_ptr, including its closed_ flag, which
 * close() sets and later reads and writes check. StreamFaults can make the n-th read or write
 * fail, cap the size of each read, or stall writes until close. FakeConnector maps each URL to
 * accept, stall or refuse, builds a fresh pair with memory_stream on accept and records every
 * attempt.
 */
#include "memory_stream.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/select.hpp"

namespace stratum::testing {
namespace {

namespace asio = boost::asio;

// Tells a read which of its two channels woke it.
enum class Wake { Bytes, Closed };

} // namespace

class MemoryStream final : public Stream {
public:
  // The closing channel carries no values: close() drops its sender, which wakes whatever is
  // awaiting its receiver.
  MemoryStream(std::shared_ptr<PoolEnd> pool, common::Receiver<std::string> from_pool, StreamFaults faults)
      : MemoryStream(std::move(pool), std::move(from_pool), faults, common::channel<int>(1)) {}

  asio::awaitable<IoResult> read_some(std::span<char> buffer) override {
    if (const auto failed = fault(reads_, faults_.fail_read)) {
      co_return std::unexpected(*failed);
    }
    // Loops until bytes are pending. A closed stream aborts, a close during the wait aborts, and a
    // channel whose sender was dropped by hang_up ends the read as eof.
    while (pending_.empty()) {
      if (pool_->closed_) {
        co_return std::unexpected(asio::error::operation_aborted);
      }
      auto got = co_await common::select(common::on<Wake::Bytes>(common::recv(from_pool_)),
                                         common::on<Wake::Closed>(common::recv(closed_rx_)));
      if (got.is<Wake::Closed>()) {
        co_return std::unexpected(asio::error::operation_aborted);
      }
      auto &bytes = got.get<Wake::Bytes>();
      if (!bytes) {
        co_return std::unexpected(asio::error::eof);
      }
      pending_ = std::move(*bytes);
    }
    // Hands out at most max_read bytes and keeps the rest in pending_ for later reads; with
    // max_read 1, a line "ok\n" takes three reads.
    const std::size_t n = std::min({buffer.size(), faults_.max_read, pending_.size()});
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(0, n);
    co_return n;
  }

  asio::awaitable<IoResult> write(std::string_view bytes) override {
    if (const auto failed = fault(writes_, faults_.fail_write)) {
      co_return std::unexpected(*failed);
    }
    // A stalled write waits until close() drops the sender, then fails as aborted.
    if (faults_.stall_writes) {
      (void)co_await closed_rx_.recv();
      co_return std::unexpected(asio::error::operation_aborted);
    }
    if (pool_->closed_) {
      co_return std::unexpected(asio::error::broken_pipe);
    }
    // A write is taken whole and recorded on the shared PoolEnd, never in part.
    pool_->written_.append(bytes);
    co_return bytes.size();
  }

  void close() override {
    // Sets the flag seen by closed_by_client and by later reads and writes, then drops the sender
    // to wake a waiting read or stalled write.
    pool_->closed_ = true;
    closed_tx_.reset();
  }

  void ended_before_work() override { pool_->ended_before_work_ = true; }

private:
  MemoryStream(std::shared_ptr<PoolEnd> pool, common::Receiver<std::string> from_pool, StreamFaults faults,
               std::pair<common::Sender<int>, common::Receiver<int>> closed)
      : pool_(std::move(pool)), from_pool_(std::move(from_pool)), faults_(faults), closed_tx_(std::move(closed.first)),
        closed_rx_(std::move(closed.second)) {}

  std::optional<boost::system::error_code> fault(std::size_t &count, std::size_t fail_at) const {
    // The pre-increment numbers calls from 1, so fail_at 0 is never reached and fail_at 3 fails
    // only the third call.
    return ++count == fail_at ? std::optional(faults_.error) : std::nullopt;
  }

  std::shared_ptr<PoolEnd> pool_;
  common::Receiver<std::string> from_pool_;
  StreamFaults faults_;
  // Dropped by close(): a read or a stalled write waiting on `closed_rx_` wakes up.
  std::optional<common::Sender<int>> closed_tx_;
  common::Receiver<int> closed_rx_;
  std::string pending_;
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
};

void PoolEnd::send(std::string_view bytes) {
  // After hang_up there is no sender, and the bytes are dropped.
  if (to_client_) {
    (void)to_client_->try_send(std::string(bytes));
  }
}

void PoolEnd::hang_up() { to_client_.reset(); }

std::vector<std::string> PoolEnd::lines() const {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Text after the last line feed is left out: "a\nb" gives only "a".
  for (auto end = written_.find('\n'); end != std::string::npos; end = written_.find('\n', start)) {
    out.push_back(written_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::pair<std::unique_ptr<Stream>, std::shared_ptr<PoolEnd>> memory_stream(StreamFaults faults) {
  auto [tx, rx] = common::unbounded_channel<std::string>();
  auto pool = std::make_shared<PoolEnd>();
  // The PoolEnd keeps the sending end and the stream gets the receiving end, so send() feeds
  // read_some().
  pool->to_client_.emplace(std::move(tx));
  return {std::make_unique<MemoryStream>(pool, std::move(rx), faults), pool};
}

asio::awaitable<std::expected<std::unique_ptr<Stream>, boost::system::error_code>>
FakeConnector::connect(std::string url) {
  attempts.push_back(url);
  // An unlisted URL is refused.
  const auto answer = answers.contains(url) ? answers.at(url) : Answer::Refuse;
  switch (answer) {
  case Answer::Accept: {
    auto [stream, pool] = memory_stream(faults);
    accepted.emplace_back(url, std::move(pool));
    co_return std::move(stream);
  }
  case Answer::Stall: {
    // Waits an hour, so the attempt hangs until the test stops or cancels it; the wait's result is
    // ignored and the attempt fails as aborted.
    common::Timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::unexpected(asio::error::operation_aborted);
  }
  case Answer::Refuse: break;
  }
  co_return std::unexpected(asio::error::connection_refused);
}

} // namespace stratum::testing
