#pragma once
// The byte stream to a pool and how one is opened. The client works on these interfaces only:
// the daemon uses TCP, tests an in-memory stream that splits reads and fails on demand.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace stratum {

using IoResult = std::expected<std::size_t, boost::system::error_code>;

class Stream {
public:
  Stream() = default;
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  virtual ~Stream() = default;

  // At least one byte into `buffer` (not empty); the end of the stream is
  // boost::asio::error::eof. Only one read at a time.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult> read_some(std::span<char> buffer) = 0;

  // All of `bytes`, or the error that stopped the write. Only one write at a time; a read
  // may be in progress meanwhile.
  [[nodiscard]] virtual boost::asio::awaitable<IoResult> write(std::string_view bytes) = 0;

  // Ends the connection: a read or write in progress, and every later one, fails.
  virtual void close() = 0;

  // The connection is given up before the pool sent work on it (it ended, broke or stayed
  // silent). An address that does so is likely to again (a front end whose service is down
  // takes every connection and closes it): a stream chosen among a name's addresses moves the
  // name's next connect on to the next one. Others ignore it.
  virtual void ended_before_work() {}
};

class Connector {
public:
  Connector() = default;
  Connector(const Connector &) = delete;
  Connector &operator=(const Connector &) = delete;
  virtual ~Connector() = default;

  // A connection to `url` ("host:port"), or why there is none. Runs until the system gives
  // up; callers bound it with their own deadline, cancelling it when that passes.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::unique_ptr<Stream>, boost::system::error_code>>
  connect(std::string url) = 0;
};

using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// Finds the addresses of a host name. A lookup once started may not be stoppable (the system's
// is not) and may take long when the name server does not answer: callers bound their wait.
class Resolver {
public:
  Resolver() = default;
  Resolver(const Resolver &) = delete;
  Resolver &operator=(const Resolver &) = delete;
  virtual ~Resolver() = default;

  // The addresses of `host` with `port`, or why there are none.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<Endpoints, boost::system::error_code>>
  resolve(std::string host, std::uint16_t port) = 0;
};

// The system's lookup, each on a thread of its own: a name whose server does not answer holds up
// no other name, and a wait given up leaves the thread to end by itself.
[[nodiscard]] std::shared_ptr<Resolver> system_resolver();

// TCP: "host:port" with a numeric address is used as it is, never looked up; otherwise the name
// is resolved (by `resolver`, the system's when none is given) and its addresses tried, each a
// quarter second after the one before or at once after a failure, the earlier ones still trying:
// the first that connects is kept. A name's next connect starts from the address that connected,
// or after the last one tried; after the one that connected when its connection ended before the
// pool sent work (Stream::ended_before_work). The error is the last attempt's, or "could not
// resolve to any address" when the name has none; an empty host, or one longer than any name, is
// an invalid address.
// A connect to a name whose lookup is still running waits for that lookup rather than starting
// another, so a name server that does not answer sees one lookup per name at a time.
[[nodiscard]] std::shared_ptr<Connector> tcp_connector(std::shared_ptr<Resolver> resolver = nullptr);

} // namespace stratum
