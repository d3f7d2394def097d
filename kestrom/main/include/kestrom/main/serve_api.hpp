#pragma once
// The daemon's life with its API (log target "kestrom"): `start_api`, then the HTTP server on
// 0.0.0.0:4028 and the system update behind the upload. A listen address that cannot be bound
// stops the process at once: "error binding to 0.0.0.0:4028: <error>" on standard error, exit
// status 101. The daemon ends when the control loop returns; until the control loop is built,
// it ends at the first shutdown message (the one the ctrl-c task sends).

#include "common/error.hpp"
#include "kestrom/api/api_context.hpp"
#include "kestrom/main/async_main.hpp"

namespace kestrom::main {

// The daemon's life (an ApiLife): the API start, the server and the wait for its end.
[[nodiscard]] boost::asio::awaitable<common::Result<void>> serve_api(miner_utils::config::MinerCLI cli,
                                                                     const DaemonContext &context);

} // namespace kestrom::main
