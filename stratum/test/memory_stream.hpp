#pragma once
// An in-memory pool connection: the client's Stream on one side, the test's PoolEnd on the
// other. Reads can be split into pieces of any size and any operation can be made to fail, so
// the framing and the error paths are tested without sockets.

#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>

#include "common/channel.hpp"
#include "stratum/stream.hpp"

namespace stratum::testing {

struct StreamFaults {
  // Bytes handed out by one read at most: 1 splits every line at every byte.
  std::size_t max_read = std::numeric_limits<std::size_t>::max();
  // The n-th read and the n-th write (from 1) fail with `error`; 0: none.
  std::size_t fail_read = 0;
  std::size_t fail_write = 0;
  boost::system::error_code error = boost::asio::error::connection_reset;
  // Writes never complete (until cancelled or closed).
  bool stall_writes = false;
};

class PoolEnd;

// A fresh connection: the client's end and the pool's.
[[nodiscard]] std::pair<std::unique_ptr<Stream>, std::shared_ptr<PoolEnd>> memory_stream(StreamFaults faults);

// The pool's side.
class PoolEnd {
public:
  // Bytes for the client to read, in one piece.
  void send(std::string_view bytes);
  // The end of the stream, once what was sent has been read.
  void hang_up();

  // Everything the client wrote.
  [[nodiscard]] const std::string &written() const { return written_; }
  // What the client wrote, one entry per line (line feed dropped).
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] bool closed_by_client() const { return closed_; }
  // Whether the client gave the connection up as one that ended before work came.
  [[nodiscard]] bool ended_before_work() const { return ended_before_work_; }

private:
  friend class MemoryStream;
  friend std::pair<std::unique_ptr<Stream>, std::shared_ptr<PoolEnd>> memory_stream(StreamFaults faults);

  std::optional<common::Sender<std::string>> to_client_;
  std::string written_;
  bool closed_ = false;
  bool ended_before_work_ = false;
};

enum class Answer { Accept, Refuse, Stall };

// Connects by table: each URL accepts, refuses or never answers (Refuse when not listed).
class FakeConnector final : public Connector {
public:
  boost::asio::awaitable<std::expected<std::unique_ptr<Stream>, boost::system::error_code>>
  connect(std::string url) override;

  std::map<std::string, Answer> answers;
  StreamFaults faults;
  // Every URL asked for, in order.
  std::vector<std::string> attempts;
  // The pool ends of the accepted connections, in order, with their URL.
  std::vector<std::pair<std::string, std::shared_ptr<PoolEnd>>> accepted;
};

} // namespace stratum::testing
