/*
 * Makes the shared test runner available in this namespace and builds a MinerData store whose
 * services touch no hardware, so a daemon test gets a store in one call. The LED model and fan
 * record are optional; without them the store has no LED controller and no fans.
 */
#pragma once
// What every daemon test needs: the tests' one runner, and a statistics store with do-nothing
// peripherals.

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "fans/fans.hpp"
#include "ledctl/led_ctl.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/blocking.hpp"
#include "sim/led_model.hpp"
#include "test_support/runner.hpp"

namespace kestrom::test_support {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ::test_support::Runner;

// A store with the given LEDs and fans (none by default).
inline std::shared_ptr<miner_utils::data::MinerData> make_store(miner_utils::config::HwConfig hw = {},
                                                                std::shared_ptr<sim::LedModel> leds = nullptr,
                                                                std::shared_ptr<fans::Fans> fan_record = nullptr) {
  miner_utils::data::StoreServices services;
  // Each call makes a new LedCtl over the same model, or returns null when the store was built
  // without LEDs.
  services.new_leds = [leds]() -> std::shared_ptr<ledctl::LedCtl> {
    return leds ? std::make_shared<ledctl::LedCtl>(leds) : nullptr;
  };
  // Fan speed requests finish at once and change nothing.
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> asio::awaitable<void> { co_return; };
  // Reading the network configuration yields a default NetworkInfo, never an empty optional.
  services.read_network_config = []() -> asio::awaitable<std::optional<miner_utils::data::NetworkInfo>> {
    co_return miner_utils::data::NetworkInfo{};
  };
  // A separate LedCtl, built the same way, goes straight to the store alongside the factory above.
  auto led_ctl = leds ? std::make_shared<ledctl::LedCtl>(leds) : nullptr;
  return std::make_shared<miner_utils::data::MinerData>(std::move(services), std::move(hw), std::move(led_ctl),
                                                        std::move(fan_record), miner_utils::data::NetworkInfo{});
}

} // namespace kestrom::test_support
