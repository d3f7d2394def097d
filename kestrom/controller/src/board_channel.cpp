/*
 * Reaches each board through its task's command sender, which is kept per slot in `hb_txs`. Every
 * send works on a copy of the senders, so no lock is held while a send waits. A refused send means
 * the board's task has gone. The board is then cleared from `hb_txs`, `hb_slots` and the board
 * data, and a BoardLeft entry is added. Synchronisation sends a reply sender with the command and
 * waits, within a deadline, for the board's slot number to come back.
 */
#include "kestrom/controller/board_channel.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/lock_order.hpp"
#include "common/select.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using hashboard::HashboardCmd;
using hashboard::HashboardSender;
using miner_utils::api::MinerError;

// Copies the slot vector under the read lock and releases the lock when it returns, so a later
// send can wait on a full channel, or clear a slot, without holding `hb_txs`.
asio::awaitable<std::vector<std::optional<HashboardSender>>> copy_senders(const Controller &ctrl) {
  auto txs = co_await ctrl.hb_txs->read();
  co_return *txs;
}

// No sender and an inactive slot: nothing reaches the board any more. One lock at a time.
asio::awaitable<void> forget_board(Controller &ctrl, std::uint32_t hb) {
  {
    // The sender goes first, so no later send reaches the board even while its slot still reads as
    // active.
    auto txs = co_await ctrl.hb_txs->write();
    if (auto *tx = at_slot(*txs, hb)) {
      tx->reset();
    }
  }
  {
    auto slots = co_await ctrl.hb_slots->write();
    if (auto *slot = at_slot(*slots, hb)) {
      slot->active = 0;
    }
  }
}

// The board's task has gone: the board leaves the run in all three places.
asio::awaitable<void> disconnect(Controller &ctrl, std::uint32_t hb, const HashboardCmd &cmd) {
  log->error("sending message \"{}\" to hashboard{} failed with error: SendError(..)", hashboard::debug(cmd), hb);
  co_await forget_board(ctrl, hb);
  {
    auto boards = co_await ctrl.data->boards.write();
    if (auto *board = at_slot(*boards, hb)) {
      board->reset();
    }
  }
  log->debug("disconnected channel to hb -> {}", hb);
  const auto text = hashboard::debug(cmd);
  // Only the variant name is kept: a debug form such as "Name(fields)" becomes "(Name refused)",
  // or the whole text when it has no '('.
  BoardLeft left{hb, fmt::format("its task no longer takes commands ({} refused)", text.substr(0, text.find('(')))};
  ctrl.boards_left.write([&left](std::vector<BoardLeft> &all) { all.push_back(std::move(left)); });
}

// Sends a copy, so that a refused command can still be named in the log.
// Every board command goes through here.
asio::awaitable<void> send_to(Controller &ctrl, HashboardSender &tx, std::uint32_t hb, const HashboardCmd &cmd) {
  co_await common::lock_order::check_handoff("board command");
  HashboardCmd copy = cmd;
  if (auto sent = co_await tx.send(std::move(copy)); !sent) {
    co_await disconnect(ctrl, hb, cmd);
  }
}

} // namespace

// A slot past the end of the vector, or one whose sender was already cleared, gets nothing and no
// log line.
asio::awaitable<void> send_msg_to_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb, HashboardCmd cmd) {
  auto txs = co_await copy_senders(*ctrl);
  auto *tx = at_slot(txs, hb);
  if (tx == nullptr || !*tx) {
    co_return;
  }
  co_await send_to(*ctrl, **tx, hb, cmd);
}

asio::awaitable<void> send_msg_to_all_hashboards(std::shared_ptr<Controller> ctrl, HashboardCmd cmd) {
  auto txs = co_await copy_senders(*ctrl);
  // Walks the copy taken at the start, so a board cleared during the loop still gets its send from
  // the copied sender; a refusal then clears it once more.
  for (std::uint32_t hb = 0; hb < txs.size(); ++hb) {
    if (txs[hb]) {
      co_await send_to(*ctrl, *txs[hb], hb, cmd);
    }
  }
}

asio::awaitable<void> retire_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  HashboardCmd stop{HashboardCmd::Shutdown{}};
  co_await send_msg_to_hashboard(ctrl, hb, std::move(stop));
  // Forgets the board whether or not the Shutdown was taken, so the slot is closed afterwards in
  // both cases.
  co_await forget_board(*ctrl, hb);
}

asio::awaitable<std::vector<std::uint32_t>> connected_hashboards(std::shared_ptr<Controller> ctrl) {
  std::vector<std::uint32_t> connected;
  auto txs = co_await ctrl->hb_txs->read();
  for (std::uint32_t hb = 0; hb < txs->size(); ++hb) {
    if ((*txs)[hb]) {
      connected.push_back(hb);
    }
  }
  co_return connected;
}

asio::awaitable<std::expected<void, MinerError>> sync_hashboard(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  auto [reply, answers] = common::unbounded_channel<std::uint32_t>();
  HashboardCmd cmd{HashboardCmd::Synchronize{std::move(reply)}};
  // Sent or dropped, the command takes the only reply sender with it: a board that never got it
  // shows as a closed answer channel at once.
  co_await send_msg_to_hashboard(std::move(ctrl), hb, std::move(cmd));
  co_return co_await wait_hashboard_reply(hb, std::move(answers));
}

asio::awaitable<std::expected<void, MinerError>> wait_hashboard_reply(std::uint32_t hb,
                                                                      common::Receiver<std::uint32_t> answers) {
  co_await common::lock_order::check_handoff("wait for a board's answer");
  // An empty result means no answer within the scaled SYNC_DEADLINE; an empty answer means every
  // reply sender was dropped, for example by a board that never got the command.
  const auto got = co_await common::recv_within(answers, platform::scaled(SYNC_DEADLINE));
  if (!got) {
    co_return std::unexpected(MinerError(MinerError::Kind::SyncHbError));
  }
  const auto &answer = *got;
  if (!answer) {
    co_return std::unexpected(MinerError(MinerError::Kind::TxDiconnected));
  }
  // A different slot number counts as a failed synchronisation, just like a timeout.
  if (*answer != hb) {
    co_return std::unexpected(MinerError(MinerError::Kind::SyncHbError));
  }
  co_return std::expected<void, MinerError>();
}

} // namespace kestrom::controller
