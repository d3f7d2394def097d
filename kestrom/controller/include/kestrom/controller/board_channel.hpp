#pragma once
// Commands to the per-board tasks of a run, over the senders in the record's `hb_txs`, and the
// synchronisation with a board under a deadline. Log target kestrom::controller.
//
// A board without a sender (or a slot `hb_txs` lacks) silently drops what is sent to it. A send
// the board's task refuses (the task is gone) logs
//   error  sending message "<command's debug form>" to hashboard<i> failed with error: SendError(..)
//   debug  disconnected channel to hb -> <i>
// and takes the board out of the run: no sender, slot inactive, no statistics record; the record's
// `boards_left` keeps the board and why ("its task no longer takes commands (UartWriteCmds
// refused)"). The caller is never told; callers that must know synchronise afterwards.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "kestrom/controller/controller.hpp"
#include "kestrom/hashboard/hashboard_cmd.hpp"
#include "miner_utils/api/miner_error.hpp"

namespace kestrom::controller {

// The wait for a board's answer to Synchronize (through platform::scaled).
inline constexpr std::chrono::seconds SYNC_DEADLINE{30};

boost::asio::awaitable<void> send_msg_to_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb,
                                                   hashboard::HashboardCmd cmd);

// A copy to every board with a sender, in slot order, each send done before the next.
boost::asio::awaitable<void> send_msg_to_all_hashboards(std::shared_ptr<Controller> ctrl, hashboard::HashboardCmd cmd);

// Takes a board whose task still runs out of the run: Shutdown to its task (which stops the chips
// and drops its statistics record), then no sender and an inactive slot, so that neither work nor
// tuning reaches it. The run's tear-down still joins its task.
boost::asio::awaitable<void> retire_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

// The slots whose `hb_txs` entry holds a sender, ascending.
boost::asio::awaitable<std::vector<std::uint32_t>> connected_hashboards(std::shared_ptr<Controller> ctrl);

// Sends Synchronize and waits for the board's answer: its own index is success, another index
// SyncHbError at once, no answer within SYNC_DEADLINE SyncHbError, a board without a sender or
// whose task is gone TxDiconnected at once. Logs nothing.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
sync_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb);

// The waiting half of sync_hashboard. An answer already queued wins over a passed deadline.
boost::asio::awaitable<std::expected<void, miner_utils::api::MinerError>>
wait_hashboard_reply(std::uint32_t hb, common::Receiver<std::uint32_t> answers);

} // namespace kestrom::controller
