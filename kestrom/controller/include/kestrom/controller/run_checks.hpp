#pragma once
// The two checks that end a mining run: a board over the shutdown temperature, and a pool that has
// sent no work for too long. The mining loop runs each as a task of its own. Log target
// kestrom::controller.

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/data/time.hpp"

namespace kestrom::controller {

inline constexpr std::chrono::seconds NEW_WORK_LIMIT{300};

// ShutdownTempReached naming the board of the lowest slot with a reading strictly above the
// configured `shutdown_temp`, or whose temperatures are stale (no sensor read for TEMP_STALE_AFTER,
// error "hb1 temperatures stale: last reading 75 s ago"); success otherwise (a reading equal to
// the limit passes).
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
check_shutdown_temp(std::shared_ptr<Controller> ctrl);

// NoNewWorkError, after the error line "haven't received new work. Exiting...", once more than
// NEW_WORK_LIMIT has passed on common::Clock since `last_new_work`.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
check_new_work(miner_utils::data::Instant last_new_work);

} // namespace kestrom::controller
