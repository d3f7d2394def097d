#pragma once
// The run's end of the link to the pool client: starting the client's task, and the one way the
// run's code sends it a message. Log target kestrom::controller.
//
// The channel holds up to STRATUM_CHANNEL_CAPACITY messages; a send waits while it is full. The
// record's `stratum_tx` keeps a clone of its sender for the rest of the run; the sender it was
// created with goes to the supervisor, which sends Reinitialize through it when the pool settings
// change.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "kestrom/controller/controller.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "stratum/client.hpp"
#include "stratum/messages.hpp"

namespace kestrom::controller {

inline constexpr std::string_view AGENT = "Torvane-BM";
inline constexpr std::string_view AGENT_VERSION = "0.23.4";

// Makes the run's StratumMsg channel, keeps a clone of its sender in `stratum_tx`, builds the client
// ("Torvane-BM/0.23.4") with `miner_tx` and reads the current pool entry into it, starts its task
// (debug "stratum thread started") and registers the task in `hb_threads`, so the shutdown joins
// it. Opens no connection itself: the client connects in its task. Holds `stratum_tx` throughout,
// so no share is sent before the client is there. `options` choose the client's transport and waits.
boost::asio::awaitable<stratum::StratumSender> start_stratum_thread(std::shared_ptr<MinerController> ctrl,
                                                                    miner_utils::lib::MinerSender miner_tx,
                                                                    stratum::ClientOptions options = {});

// The client task's body: the client's loop, then the client is dropped, closing its receiver.
boost::asio::awaitable<void> run_stratum_thread(std::unique_ptr<stratum::StratumClient> client);

// Sends `msg` to the pool client, waiting for room. Before the client is started the message is
// dropped silently; once the client has ended, with the error "send_msg_to_stratum: sending on a
// closed channel". The caller is never told.
boost::asio::awaitable<void> send_msg_to_stratum(std::shared_ptr<MinerController> ctrl, stratum::StratumMsg msg);

} // namespace kestrom::controller
