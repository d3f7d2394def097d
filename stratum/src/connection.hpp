#pragma once
// One open pool connection: the stream, the task that reads it line by line, and the writing
// of requests with a time limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "stratum/client.hpp"
#include "stratum/error.hpp"
#include "stratum/stream.hpp"

namespace stratum {

class Connection : public std::enable_shared_from_this<Connection> {
public:
  // Lines waiting for the loop, per connection; the reader waits while this many are queued.
  static constexpr std::size_t QUEUED_LINES = 64;

  Connection(std::uint64_t id, std::unique_ptr<Stream> stream) : id_(id), stream_(std::move(stream)) {}

  [[nodiscard]] std::uint64_t id() const { return id_; }

  // Writes all of `bytes` within `limit`. A failure closes the connection, and the reader
  // then reports it.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, IoError>> write(std::string bytes,
                                                                           std::chrono::steady_clock::duration limit);

  // Ends reading and writing. Reading stops without a word unless a write failed before.
  void close();

  // The connection is given up before its pool sent work (Stream::ended_before_work).
  void ended_before_work() { stream_->ended_before_work(); }

  // The reading task: sends every line, then what ended the reading, as events with this
  // connection's id. Ends when the stream fails or is closed, or when `events` is gone.
  [[nodiscard]] static boost::asio::awaitable<void> read_lines(std::shared_ptr<Connection> self,
                                                               common::Sender<LineEvent> events);

private:
  [[nodiscard]] static boost::asio::awaitable<std::expected<void, boost::system::error_code>>
  write_all(std::shared_ptr<Connection> self, std::string bytes);

  std::uint64_t id_;
  std::unique_ptr<Stream> stream_;
  bool closed_ = false;
  std::optional<IoError> write_error_;
};

} // namespace stratum
