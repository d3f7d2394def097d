#pragma once
// A statistics store on a manual clock, with fake peripherals that record what the store asked
// of them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "test_support/runner.hpp"

namespace miner_utils::data::testing {

using namespace std::chrono_literals;

struct StoreFixture {
  StoreFixture() {
    clock.set_utc(UtcTime(std::chrono::seconds(1700000000)));
    StoreServices services;
    services.new_leds = [this] {
      ++leds_built;
      return std::shared_ptr<ledctl::LedCtl>();
    };
    services.set_fans = [this](const std::shared_ptr<fans::Fans> &,
                               std::uint32_t percent) -> boost::asio::awaitable<void> {
      fan_speeds.push_back(percent);
      co_return;
    };
    services.read_network_config = [this]() -> boost::asio::awaitable<std::optional<NetworkInfo>> {
      ++network_reads;
      co_return network_to_read;
    };
    data = std::make_unique<MinerData>(std::move(services), config::HwConfig{}, nullptr, nullptr, NetworkInfo{});
  }

  template <typename T> T run(boost::asio::awaitable<T> task) { return runner.run(std::move(task)); }

  // Puts a fresh record for board `index` with `chips` chips into its slot.
  void add_board(std::uint32_t index, std::uint32_t chips, float hash_factor = 514.0F) {
    auto slots = data->boards.try_write();
    (**slots)[index] = data->init_board_stats(index, chips, 2, hash_factor);
  }

  BoardStats board(std::uint32_t index) { return *(**data->boards.try_read())[index]; }

  // The monotonic time and the time of day move together, only when told.
  const common::ManualClock clock;
  test_support::Runner runner;
  int leds_built = 0;
  std::vector<std::uint32_t> fan_speeds;
  int network_reads = 0;
  NetworkInfo network_to_read =
      StaticNetworkInfo{{192, 168, 1, 2}, {255, 255, 255, 0}, {192, 168, 1, 1}, {1, 1, 1, 1}, {}};
  std::unique_ptr<MinerData> data;
};

} // namespace miner_utils::data::testing
