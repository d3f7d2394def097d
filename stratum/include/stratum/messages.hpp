#pragma once
// What the other tasks of a mining run send the pool client, over one channel of 65536 messages
// whose receiver the client owns; a sender waits while it is full. Debug texts, as the logs show them:
//
//   FoundSolution(SubmitParams { username: "w", job_id: "4f", extranonce2: "00000001",
//                 ntime: "63dc004f", nonce: "8d093c6c", version: "00002000" })
//   Shutdown   Reinitialize

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "common/channel.hpp"

namespace stratum {

// One share for the pool, its texts exactly as the mining loop filled them. `username` is not
// sent: the client puts its own worker name in its place.
struct SubmitParams {
  std::string username;
  std::string job_id;
  std::string extranonce2;
  std::string ntime;
  std::string nonce;
  std::string version;
  friend bool operator==(const SubmitParams &, const SubmitParams &) = default;
};

struct FoundSolution {
  SubmitParams params;
};

// Ends the client's connection loop.
struct Shutdown {};

// Closes the connection and reconnects to the current pool entry, read afresh.
struct Reinitialize {};

// Alternatives in variant order: the index is the message's number.
using StratumMsg = std::variant<FoundSolution, Shutdown, Reinitialize>;

using StratumSender = common::Sender<StratumMsg>;
using StratumReceiver = common::Receiver<StratumMsg>;

inline constexpr std::size_t STRATUM_CHANNEL_CAPACITY = 65536;

[[nodiscard]] std::pair<StratumSender, StratumReceiver> stratum_channel();

[[nodiscard]] std::string debug(const SubmitParams &params);
[[nodiscard]] std::string debug(const StratumMsg &msg);

} // namespace stratum
