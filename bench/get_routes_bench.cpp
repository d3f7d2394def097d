// Every GET route's handler, as one request costs the task worker: CPU time, and the allocations
// and bytes it asks of the heap (a counting operator new). The store is a machine's after a long
// run: three boards of 126 chips with full nonce windows, 49 hours of shares and a full hashrate
// history. /network/mac runs a program and is left out.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "counting_new.hpp"
#include "kestrom/api/get_routes.hpp"
#include "mining_store.hpp"
#include "platform/path.hpp"
#include "platform/request_pool.hpp"
#include "platform_sim/system_commands.hpp"
#include "sim/scratch_root.hpp"

namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using namespace std::chrono_literals;

// The store after 49 hours of mining: each board's share list at its reserve, spread over the
// hours it keeps, one pool difficulty, and the history task's 720 samples.
std::shared_ptr<mu::data::MinerData> long_run_store() {
  auto data = bench::mining_store();
  const auto now = common::Clock::now();
  {
    auto slots = data->boards.try_write().value();
    const auto spacing = std::chrono::nanoseconds(mu::data::SHARE_RETENTION) / mu::data::SHARE_ROOM;
    for (auto &slot : *slots) {
      for (std::size_t i = mu::data::SHARE_ROOM - 1; i > 0; --i) {
        slot->share_times.push_back(now - spacing * static_cast<std::int64_t>(i));
      }
    }
  }
  *data->start_time.try_write().value() = common::Clock::utc_now() - mu::data::SHARE_RETENTION;
  data->difficulties.try_write().value()->push_back({now - mu::data::SHARE_RETENTION + 1min, 65536.0F});
  {
    auto history = data->hashrate_history.try_write().value();
    for (std::int64_t i = 0; i < 720; ++i) {
      history->push_back({1700000000 + i * 10, 305000.0F});
    }
  }
  return data;
}

struct Api {
  Api() {
    std::filesystem::create_directories(platform::path("/etc"));
    std::ofstream(platform::path("/etc/hostname")) << "miner-1\n";
  }
  ~Api() { requests->stop(); }

  sim::ScratchRoot root;
  asio::io_context io;
  std::shared_ptr<platform::RequestPool> requests = std::make_shared<platform::RequestPool>(1, 16);
  kestrom::api::NewApiContext made = kestrom::api::new_api_context(
      {io.get_executor(), requests, std::make_shared<platform_sim::SimCommands>(), nullptr}, {}, long_run_store(),
      mu::config::AutotuneConfig{});
};

void BM_Get(benchmark::State &state, const std::string &path) {
  Api api;
  std::size_t count_before = 0;
  std::size_t bytes_before = 0;
  std::size_t reply_bytes = 0;
  bool failed = false;
  // Named, so that what it refers to outlives the task.
  auto serve = [&]() -> asio::awaitable<void> {
    const kestrom::api::HttpRequest request{.method = "GET", .path = path};
    const auto peer = asio::ip::make_address("127.0.0.1");
    count_before = bench::allocations.load();
    bytes_before = bench::allocated_bytes.load();
    for (auto _ : state) {
      auto reply = co_await kestrom::api::handle_get_request(request, api.made.ctx, peer);
      failed = failed || !reply;
      reply_bytes = reply ? reply->size() : 0;
    }
  };
  common::spawn(api.io.get_executor(), {"bench", "get"}, serve());
  api.io.run();
  if (failed) {
    state.SkipWithError("the route failed");
  }
  const auto answered = static_cast<double>(state.iterations());
  state.counters["allocs/req"] = static_cast<double>(bench::allocations.load() - count_before) / answered;
  state.counters["bytes/req"] = static_cast<double>(bench::allocated_bytes.load() - bytes_before) / answered;
  state.counters["reply"] = static_cast<double>(reply_bytes);
}

// One case per route, named by its path.
const bool registered = [] {
  for (const std::string path :
       {"/summary", "/history", "/capabilities", "/debug", "/log", "/hashrate/history", "/clocks", "/hashrate",
        "/temps", "/teststatus", "/voltages", "/network", "/autotune"}) {
    benchmark::RegisterBenchmark(("GET " + path).c_str(), BM_Get, path);
  }
  return true;
}();

} // namespace
