/*
 * Builds the miner controller: it identifies boards and power supply from the miner data and, on
 * success, wraps them with the platform and blocking executor in a shared MinerController;
 * identification errors pass through unchanged.
 */
#include "kestrom/controller/miner/init_miner.hpp"

#include <utility>

namespace kestrom::controller::miner {

boost::asio::awaitable<std::expected<std::shared_ptr<MinerController>, identifier::IdentifyError>>
init_miner(std::shared_ptr<miner_utils::data::MinerData> data, platform::Platform platform,
           platform::BlockingExecutor blocking) {
  auto parts = co_await identifier::identify_board_psu(std::move(data), platform, blocking);
  if (!parts) {
    co_return std::unexpected(std::move(parts.error()));
  }
  co_return std::make_shared<MinerController>(std::move(*parts), std::move(platform), std::move(blocking));
}

} // namespace kestrom::controller::miner
