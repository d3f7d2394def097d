// The API server over a store that looks like a machine mining on three boards of 126 chips:
// full nonce windows, and a task that keeps recording nonces as the boards would. For the load
// test of bench/api_load; prints "port N" once it listens.
//
//   api_serve [port] [threads]

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "common/spawn.hpp"
#include "kestrom/api/server.hpp"
#include "mining_store.hpp"
#include "platform/path.hpp"
#include "platform/request_pool.hpp"
#include "platform_sim/system_commands.hpp"
#include "sim/scratch_root.hpp"

namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;

// Nonces as three mining boards return them: one chip nonce every millisecond or so.
asio::awaitable<void> record_nonces(std::shared_ptr<mu::data::MinerData> data) {
  common::Timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t n = 0;; ++n) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_await data->push_chip_nonce_time(n % 3, (n / 3) % bench::CHIPS);
    co_await data->record_board_nonce(n % 3);
  }
}

} // namespace

int main(int argc, char **argv) {
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
  sim::ScratchRoot root;
  std::filesystem::create_directories(platform::path("/etc"));
  std::ofstream(platform::path("/etc/hostname")) << "miner-1\n";
  asio::io_context io(static_cast<int>(threads));
  const auto requests = std::make_shared<platform::RequestPool>(2, 16);
  auto data = bench::mining_store();
  auto made = kestrom::api::new_api_context(
      {io.get_executor(), requests, std::make_shared<platform_sim::SimCommands>(), nullptr}, {}, data,
      mu::config::AutotuneConfig{});
  auto listener = kestrom::api::bind_api_listener(io.get_executor(), {asio::ip::make_address("127.0.0.1"), port});
  if (!listener) {
    std::cerr << listener.error() << "\n";
    return 101;
  }
  std::cout << "port " << listener->local_endpoint().port() << std::endl;
  common::spawn(io.get_executor(), {"bench", "api server"},
                kestrom::api::api_server_task(std::move(*listener), made.ctx));
  common::spawn(io.get_executor(), {"bench", "record nonces"}, record_nonces(data));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) {
    workers.emplace_back([&io] { io.run(); });
  }
  io.run();
  for (auto &w : workers) {
    w.join();
  }
}
