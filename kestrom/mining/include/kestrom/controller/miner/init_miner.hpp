#pragma once
// The record of a mining run, built at its start: only the power supply is opened (the bus of
// controller 40015000, the unit at 0x10, its enable line gpiochip5 line 2), whatever the boards;
// every other field starts empty, the pool difficulty at 1.0 and no version mask. Logs nothing.

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "kestrom/controller/identifier/identifier.hpp"

namespace kestrom::controller::miner {

// The record, or the first failing step's error (a silent supply: Psu(NotDetected)); nothing is
// left behind on failure.
boost::asio::awaitable<std::expected<std::shared_ptr<MinerController>, identifier::IdentifyError>>
init_miner(std::shared_ptr<miner_utils::data::MinerData> data, platform::Platform platform,
           platform::BlockingExecutor blocking);

} // namespace kestrom::controller::miner
