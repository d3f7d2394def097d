#pragma once
// The daemon's body on the asynchronous runtime (log target "kestrom"). With --watchdog it first
// takes the hardware watchdog over (the running "watchdog" process killed, the device armed, the
// keep-alive thread started), then logs the version text and hands the daemon's life to the API.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "common/error.hpp"
#include "miner_utils/config/cli.hpp"
#include "platform/blocking.hpp"
#include "platform/platform.hpp"
#include "platform/request_pool.hpp"

namespace kestrom::main {

// What the daemon runs on: the board, the pool of its devices' blocking work, which no request
// reaches, the pool of the blocking work that requests start, and the thread of the API's
// connections, which runs below the board's tasks (platform/thread_priority.hpp).
struct DaemonContext {
  platform::Platform platform;
  platform::BlockingExecutor blocking;
  std::shared_ptr<platform::RequestPool> requests;
  boost::asio::io_context::executor_type connections;
};

// Starts the API and runs its control loop; returns when the daemon is to end. The error of a
// start-up step ends the process with status 1.
using ApiLife =
    std::function<boost::asio::awaitable<common::Result<void>>(miner_utils::config::MinerCLI, const DaemonContext &)>;

[[nodiscard]] boost::asio::awaitable<common::Result<void>>
async_main(miner_utils::config::MinerCLI cli, std::string version, DaemonContext context, ApiLife api_life);

} // namespace kestrom::main
