/*
 * Drives one pool socket. read_lines is a task that pulls chunks from the Stream and cuts them
 * into lines with a LineReader. It passes each line, and then the reason reading stopped, to the
 * loop as LineEvents tagged with the connection id. write sends a request under a time limit; a
 * failed or late write stores write_error_ and closes the stream, which ends the pending read.
 * closed_ and write_error_ are the state that the writer and the reader share.
 */
#include "connection.hpp"

#include <array>
#include <utility>

#include <boost/asio/error.hpp>

#include "deadline.hpp"
#include "log.hpp"
#include "stratum/line_reader.hpp"

namespace stratum {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// The size of one read: the pool's lines are collected from pieces of at most this much.
constexpr std::size_t READ_CHUNK = 8192;

// Wraps a payload-free error kind as the failed line result that is sent to the loop.
std::expected<std::string, StratumError> failure(StratumError::Kind kind) {
  return std::unexpected(StratumError(kind));
}

// Logs the I/O error before turning it into a ConnectionError result, so a stream failure reaches
// the log as well as the loop.
std::expected<std::string, StratumError> communication_error(IoError io) {
  log->error("Communication error with stratum server: {}", io.message);
  return std::unexpected(StratumError::connection_error(std::move(io)));
}

// False once the loop is gone.
asio::awaitable<bool> emit(common::Sender<LineEvent> &events, std::uint64_t id,
                           std::expected<std::string, StratumError> line) {
  // A named event: g++ 12 destroys a braced temporary passed to a coroutine inside co_await twice.
  LineEvent event{id, std::move(line)};
  // A failed send means the receiving side is gone, and that is the only thing the returned bool
  // reports.
  const auto sent = co_await events.send(std::move(event));
  co_return sent.has_value();
}

} // namespace

// Takes the connection by shared_ptr and the bytes by value, so the task that with_deadline spawns
// owns both and can outlive a caller that gave up.
asio::awaitable<std::expected<void, error_code>> Connection::write_all(std::shared_ptr<Connection> self,
                                                                       std::string bytes) {
  const auto written = co_await self->stream_->write(bytes);
  if (!written) {
    co_return std::unexpected(written.error());
  }
  co_return std::expected<void, error_code>();
}

asio::awaitable<std::expected<void, IoError>> Connection::write(std::string bytes,
                                                                std::chrono::steady_clock::duration limit) {
  // Once closed, later writes fail at once with the error that closed the connection, or with
  // not_connected if close() was called from elsewhere.
  if (closed_) {
    co_return std::unexpected(write_error_.value_or(IoError::of(asio::error::not_connected)));
  }
  const auto result = co_await detail::with_deadline(write_all(shared_from_this(), std::move(bytes)), limit);
  // result is empty when the deadline passed or the task threw; otherwise it holds the write's own
  // outcome.
  if (result && *result) {
    co_return std::expected<void, IoError>();
  }
  // Part of the line may have gone out: nothing more can be written on this connection.
  const IoError error = result ? IoError::of(result->error()) : IoError::of(asio::error::timed_out);
  // Checked again because close() may have run while the write was awaited; only the first failure
  // is stored, and it is the error the reader reports.
  if (!closed_) {
    write_error_ = error;
    close();
  }
  co_return std::unexpected(error);
}

void Connection::close() {
  if (!closed_) {
    closed_ = true;
    stream_->close();
  }
}

asio::awaitable<void> Connection::read_lines(std::shared_ptr<Connection> self, common::Sender<LineEvent> events) {
  LineReader reader;
  std::array<char, READ_CHUNK> chunk{};
  const std::uint64_t id = self->id_;
  // Each pass first hands out any complete line already buffered and reads only when none is left,
  // so a chunk holding several lines yields all of them before the next read.
  while (true) {
    auto line = reader.next_line();
    if (!line) {
      (void)co_await emit(events, id, communication_error(std::move(line.error())));
      co_return;
    }
    if (*line) {
      const bool sent = co_await emit(events, id, std::move(**line));
      if (!sent) {
        co_return;
      }
      continue;
    }
    const auto read = co_await self->stream_->read_some(chunk);
    // close() ends the read, so closed_ is checked before the read's result: a deliberate close
    // stops silently, while a failed write is reported.
    if (self->closed_) {
      if (self->write_error_) {
        (void)co_await emit(events, id, std::unexpected(StratumError::connection_error(*self->write_error_)));
      }
      co_return;
    }
    if (read) {
      reader.feed(std::string_view(chunk.data(), *read));
      continue;
    }
    // At end of stream the unterminated tail, if there is one, is still delivered before
    // ConnectionLineEmpty marks the end.
    if (read.error() == asio::error::eof) {
      auto last = reader.finish();
      if (!last) {
        (void)co_await emit(events, id, communication_error(std::move(last.error())));
        co_return;
      }
      if (*last) {
        const bool sent = co_await emit(events, id, std::move(**last));
        if (!sent) {
          co_return;
        }
      }
      (void)co_await emit(events, id, failure(StratumError::Kind::ConnectionLineEmpty));
    } else if (read.error() == asio::error::broken_pipe) {
      (void)co_await emit(events, id, failure(StratumError::Kind::ConnectionBrokenPipe));
    } else {
      (void)co_await emit(events, id, communication_error(IoError::of(read.error())));
    }
    co_return;
  }
}

} // namespace stratum
