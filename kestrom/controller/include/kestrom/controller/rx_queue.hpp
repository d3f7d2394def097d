#pragma once
// Emptying the run's MinerMsg queue, so that nothing left over from the bring-up reaches the
// mining loop. Log target kestrom::controller.

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// The silence that ends the quiet check, and the longest the check may take (both through
// platform::scaled): a chain that never falls silent must not hold the run start for ever.
inline constexpr std::chrono::milliseconds QUIET_WINDOW{5};
inline constexpr std::chrono::milliseconds QUIET_DEADLINE{10000};

// Waits until the queue has been silent for QUIET_WINDOW, taking the receiver's lock for one wait
// at a time. Solutions are dropped silently, anything else with the error line
// "everything else: <debug form>"; the silence logs debug "rx empty start test". Ends silently
// without a receiver or once every sender is gone; at QUIET_DEADLINE it gives up with an error line.
// A Shutdown is a stop request, as in the drain: it ends the check with InitializationShutdown,
// leaving what follows it queued.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
check_rx_empty(std::shared_ptr<Controller> ctrl);

// Takes what is queued now without waiting, logging each message at debug "popping message: ...".
// A queued Shutdown ends it with InitializationShutdown, leaving what follows it queued. A queue
// whose senders are all gone logs warn "rx should not be disconnected" and succeeds.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
drain_messages(std::shared_ptr<Controller> ctrl);

} // namespace kestrom::controller
