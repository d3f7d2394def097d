#pragma once
// What the controller tests share: a run record without devices, and stand-ins for the
// per-board tasks that record every command and answer Synchronize as told.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../support/store.hpp"
#include "common/clock.hpp"
#include "kestrom/controller/controller.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "platform/path.hpp"

namespace kestrom::controller::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using hashboard::HashboardCmd;

using test_support::make_store;
using test_support::Runner;

inline std::shared_ptr<MinerController> make_controller(Runner &runner, Store store,
                                                        Shared<psu::bitmain::BitmainPsu> psu = nullptr,
                                                        platform::Platform platform = {}) {
  return std::make_shared<MinerController>(identifier::ControllerParts{std::move(psu), std::move(store)},
                                           std::move(platform), runner.blocking());
}

enum class SyncAnswer { Own, Other, Never };
// How a stand-in answers a register read: with `read_returns`, never (a wedged board), or by
// dropping the reply sender.
enum class ReadAnswer { Returns, Never, Drop };

// A per-board task stand-in.
struct FakeBoard {
  std::uint32_t index = 0;
  SyncAnswer answer = SyncAnswer::Own;
  ReadAnswer read_answer = ReadAnswer::Returns;
  std::vector<types::UartData> read_returns;
  std::vector<HashboardCmd> commands;
  std::vector<hashboard::IndexReply> unanswered;
  std::vector<hashboard::ReadReply> unread;
  bool ended = false;

  // The frames of every UartWriteCmds, one list per command.
  [[nodiscard]] std::vector<std::vector<std::vector<std::uint8_t>>> writes() const {
    std::vector<std::vector<std::vector<std::uint8_t>>> all;
    for (const auto &cmd : commands) {
      if (const auto *write = std::get_if<HashboardCmd::UartWriteCmds>(&cmd.cmd)) {
        auto &frames = all.emplace_back();
        for (const auto &data : write->cmds) {
          frames.push_back(data.frame);
        }
      }
    }
    return all;
  }

  [[nodiscard]] std::size_t count_of(std::size_t tag) const {
    std::size_t n = 0;
    for (const auto &cmd : commands) {
      n += cmd.cmd.index() == tag ? 1 : 0;
    }
    return n;
  }
};

inline asio::awaitable<void> run_fake_board(std::shared_ptr<FakeBoard> board, hashboard::HashboardReceiver rx) {
  for (;;) {
    auto got = co_await rx.recv();
    if (!got || std::holds_alternative<HashboardCmd::Shutdown>(got->cmd)) {
      board->ended = true;
      co_return;
    }
    if (auto *sync = std::get_if<HashboardCmd::Synchronize>(&got->cmd)) {
      switch (board->answer) {
      case SyncAnswer::Own: (void)sync->reply.try_send(board->index); break;
      case SyncAnswer::Other: (void)sync->reply.try_send(board->index + 1); break;
      case SyncAnswer::Never: board->unanswered.push_back(sync->reply); break;
      }
    }
    if (auto *read = std::get_if<HashboardCmd::GlobalReadReg>(&got->cmd)) {
      switch (board->read_answer) {
      case ReadAnswer::Returns: (void)read->reply.try_send(board->read_returns); break;
      case ReadAnswer::Never: board->unread.push_back(read->reply); break;
      case ReadAnswer::Drop: {
        // The kept command must not keep the channel open.
        auto dropped = std::move(read->reply);
        break;
      }
      }
    }
    board->commands.push_back(std::move(*got));
  }
}

// Boards in the given slots, each with a running stand-in; the other slots have no sender.
inline std::vector<std::shared_ptr<FakeBoard>>
attach_boards(Runner &runner, Controller &ctrl, const std::vector<std::uint32_t> &slots, std::uint32_t chips = 1) {
  std::vector<std::shared_ptr<FakeBoard>> boards;
  auto txs = ctrl.hb_txs->try_write();
  auto hb_slots = ctrl.hb_slots->try_write();
  (*txs)->assign(miner_utils::data::BOARD_SLOTS, std::nullopt);
  (*hb_slots)->assign(miner_utils::data::BOARD_SLOTS, HbSlot{});
  for (const auto slot : slots) {
    auto [tx, rx] = common::unbounded_channel<HashboardCmd>();
    auto board = std::make_shared<FakeBoard>();
    board->index = slot;
    (**txs)[slot] = std::move(tx);
    (**hb_slots)[slot] = HbSlot{1, 0, chips - 1};
    runner.spawn("fake board", run_fake_board(board, std::move(rx)));
    boards.push_back(std::move(board));
  }
  return boards;
}

} // namespace kestrom::controller::test
