#pragma once
// The two short tasks the control loop starts every 10 s: the fans' speeds read from their
// tachometers, and one point of the total hashrate added to the history (its newest 720 kept).
// Neither logs.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/api/command_tasks.hpp"
#include "miner_utils/data/miner_data.hpp"

namespace kestrom::api {

// Longest a fan's reading may take; a tachometer that hangs longer leaves that fan without one.
inline constexpr std::chrono::seconds FAN_READ_LIMIT{2};

// Fans 1 to 4 in turn, each under the fans' read lock and within `limit`; then true on `done`.
boost::asio::awaitable<Outcome> fan_rpm_monitor(std::shared_ptr<miner_utils::data::MinerData> data, Done done,
                                                std::chrono::milliseconds limit = FAN_READ_LIMIT);

boost::asio::awaitable<Outcome> hashrate_history_task(std::shared_ptr<miner_utils::data::MinerData> data);

} // namespace kestrom::api
