#pragma once
// A pool client with its store, its mining-loop channel, a fake connector and the log lines it
// writes. Tests that look at times install a `common::ManualClock` before the fixture.

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory_stream.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "stratum/client.hpp"
#include "test_support/runner.hpp"

namespace stratum::testing {

using namespace std::chrono_literals;

// The records of the "stratum" log target while it lives, as "level message".
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::string text() const { return out_.str(); }
  [[nodiscard]] bool contains(std::string_view line) const;
  [[nodiscard]] std::size_t count(std::string_view line) const;
  void clear();

private:
  std::ostringstream out_;
};

struct Pools {
  std::vector<miner_utils::config::StratumConfig> entries = {
      {"pool0:3333", "acct.rig", "x"}, {"pool1:3333", "acct.rig", "y"}, {"pool2:3333", "acct.rig", "z"}};
};

class Fixture {
public:
  explicit Fixture(Pools pools = {}, Timings timings = {});
  // Drops the client, then lets its connection's reader see the close and end.
  ~Fixture();
  Fixture(const Fixture &) = delete;
  Fixture &operator=(const Fixture &) = delete;

  // Runs `task` to its end, which must come within the runner's limit.
  template <typename T> T run(boost::asio::awaitable<T> task) { return runner.run(std::move(task)); }
  // Runs the io_context until `done` holds or `limit` has passed; returns `done()`.
  bool run_until(const std::function<bool()> &done,
                 std::chrono::steady_clock::duration limit = ::test_support::WAIT_LIMIT) {
    return runner.run_until(done, limit);
  }

  // Connects the client to a fresh in-memory pool; the difficulty 1 it tells the mining loop is
  // taken.
  std::shared_ptr<PoolEnd> connect(StreamFaults faults = {});
  // The next event of the client's connections, if one comes within `limit`.
  std::optional<LineEvent> next_event(std::chrono::steady_clock::duration limit = ::test_support::WAIT_LIMIT);
  // The messages the client sent to the mining loop since the last call.
  std::vector<miner_utils::lib::MinerMsg> miner_messages();
  // The current value of one store member.
  template <typename T> T read(common::AsyncRwLock<T> &member) { return **member.try_read(); }
  std::size_t sc_index() { return read(data->global_config).sc_index; }

  test_support::Runner runner;
  std::shared_ptr<miner_utils::data::MinerData> data;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::optional<miner_utils::lib::MinerReceiver> miner_rx;
  std::optional<StratumSender> stratum_tx;
  std::unique_ptr<StratumClient> client;
  LogCapture log;
};

} // namespace stratum::testing
