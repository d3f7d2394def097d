/*
 * Builds the pool-client test fixture and captures the "stratum" log as "level message" lines.
 * `LogCapture` adds a string sink when it is built and removes it when it is destroyed. `Fixture`
 * fills the store with the pool entries, wires the mining-loop and stratum channels, creates the
 * client with the fake connector, and reads the current entry. `connect`, `next_event` and
 * `miner_messages` then drive and drain the client.
 */
#include "fixture.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "common/log.hpp"

namespace stratum::testing {

LogCapture::LogCapture() {
  auto logger = common::logger("stratum");
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out_);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  // Trace level lets the tests see debug lines.
  logger->set_level(spdlog::level::trace);
}

// Removes the last sink, which is this capture's only while no later sink has been added.
LogCapture::~LogCapture() { common::logger("stratum")->sinks().pop_back(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(out_.str());
  // A final line without a line feed is still returned.
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

bool LogCapture::contains(std::string_view line) const { return count(line) > 0; }

// Counts whole lines that match exactly, not substrings.
std::size_t LogCapture::count(std::string_view line) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
}

void LogCapture::clear() { out_.str(""); }

Fixture::Fixture(Pools pools, Timings timings) {
  data = std::make_shared<miner_utils::data::MinerData>(miner_utils::data::StoreServices{},
                                                        miner_utils::config::HwConfig{}, nullptr, nullptr,
                                                        miner_utils::data::NetworkInfo{});
  (*data->global_config.try_write())->stratum_configs = std::move(pools.entries);
  auto [tx, rx] = miner_utils::lib::miner_channel();
  miner_rx.emplace(std::move(rx));
  auto [stratum_sender, stratum_receiver] = stratum_channel();
  stratum_tx.emplace(std::move(stratum_sender));
  client = run(stratum_client_new("Torvane-BM", "0.23.4", std::move(tx), std::move(stratum_receiver), data,
                                  ClientOptions{connector, timings}));
  run(client->init_info());
  // Clearing the log leaves only lines written by the test itself.
  log.clear();
}

Fixture::~Fixture() {
  // The client goes first, so its connection closes. The poll loop then runs ready handlers until
  // none are left, letting the reader finish.
  client.reset();
  while (runner.poll() > 0) {
  }
}

std::shared_ptr<PoolEnd> Fixture::connect(StreamFaults faults) {
  auto [stream, pool] = memory_stream(faults);
  run(client->attach(std::move(stream)));
  (void)miner_messages(); // the new connection's difficulty 1
  return pool;
}

std::optional<LineEvent> Fixture::next_event(std::chrono::steady_clock::duration limit) {
  std::optional<LineEvent> event;
  run_until(
      [&] {
        // Polled without waiting. `run_until` keeps the io_context turning between checks until an
        // event arrives or the limit passes.
        if (auto got = client->line_events().try_recv()) {
          event.emplace(std::move(*got));
        }
        return event.has_value();
      },
      limit);
  return event;
}

std::vector<miner_utils::lib::MinerMsg> Fixture::miner_messages() {
  std::vector<miner_utils::lib::MinerMsg> out;
  // Takes only messages already queued, and stops at the first empty poll.
  while (auto msg = miner_rx->try_recv()) {
    out.push_back(std::move(*msg));
  }
  return out;
}

} // namespace stratum::testing
