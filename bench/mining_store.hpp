/*
 * Builds a fresh MinerData through its real constructor, with do-nothing service callbacks. It
 * then fills every board slot and the global config by writing through the store's write guards,
 * and returns the shared store.
 */
#pragma once
// A statistics store that looks like a machine mining on three boards of 126 chips: every chip's
// nonce window full, two temperatures per board, one pool. Shared by the API benchmarks.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace bench {

inline constexpr std::uint32_t CHIPS = 126;

inline std::shared_ptr<miner_utils::data::MinerData> mining_store() {
  namespace mu = miner_utils;
  mu::data::StoreServices services;
  // The LED factory hands back an empty pointer, so the store has no LED controller.
  services.new_leds = [] { return std::shared_ptr<ledctl::LedCtl>(); };
  services.set_fans = [](const std::shared_ptr<fans::Fans> &, std::uint32_t) -> boost::asio::awaitable<void> {
    co_return;
  };
  services.read_network_config = []() -> boost::asio::awaitable<std::optional<mu::data::NetworkInfo>> {
    co_return mu::data::NetworkInfo{};
  };
  mu::config::HwConfig hw;
  for (std::size_t board = 0; board < mu::data::BOARD_SLOTS; ++board) {
    // Gives each board's clock table one entry per chip before the store is built from `hw`.
    mu::config::resize_chip_clks(hw, board, CHIPS);
  }
  auto data = std::make_shared<mu::data::MinerData>(std::move(services), hw, nullptr, nullptr, mu::data::NetworkInfo{});
  auto slots = data->boards.try_write().value();
  const auto now = common::Clock::now();
  for (std::uint32_t b = 0; b < mu::data::BOARD_SLOTS; ++b) {
    auto board = data->init_board_stats(b, CHIPS, 2, 0.0171F);
    board.temps = {62.5F, 64.0F};
    for (auto &chip : board.chip_nonce_times) {
      // Worked example: with i running 1000 down to 1, the entries run from now minus 300 s to now
      // minus 300 ms, 300 ms apart and oldest first, so each list is in time order.
      for (int i = 1000; i > 0; --i) {
        chip.push_back(now - std::chrono::milliseconds(i * 300));
      }
    }
    (*slots)[b] = std::move(board);
  }
  {
    // Kept in its own block so this write guard is released at the block's end, before the store
    // is returned.
    auto global = data->global_config.try_write().value();
    global->stratum_configs = {{"pool.example:3333", "acct.rig1", "x"}};
  }
  return data;
}

} // namespace bench
