#pragma once
// The pool client's task: its connection loop, for the length of a mining run.
//
// It connects to the current pool entry (retrying every 5 s, each failure moving to the next
// entry), sends the handshake, hands every received line to handle_line and submits the shares
// that arrive as FoundSolution (a share of a job the current connection did not give is dropped
// with a warning: it was built on another subscription's extranonce1). It moves to the next entry when the connection
// fails, or when no work has come for more than 75 s; while on another entry it tries the primary one every 10 s and
// returns to it as soon as it accepts a connection, unless the primary refused the worker or its
// last connection was given up (silent, or broken) before the primary had proved itself on it
// (StratumClient::proven), as one that fails again within a silence limit of a return has not:
// then only after a back-off (Timings::refused_first, then refused_later until the primary has
// kept working for a silence limit). With one pool, the client goes back to it instead. A
// connection given up before its pool sent work tells its stream so, and a name's next connect
// starts at another of its addresses. Every connect is limited (Timings::connect), and the
// primary is tried beside the loop, so a pool that drops packets stalls nothing.
//
// It ends on Shutdown, or when the mining loop's channel is missing, with the connection
// closed and the pool reported as not connected. The client is run once.

#include <boost/asio/awaitable.hpp>

#include "stratum/client.hpp"

namespace stratum {

[[nodiscard]] boost::asio::awaitable<void> stratum_client_run(StratumClient &client);

} // namespace stratum
