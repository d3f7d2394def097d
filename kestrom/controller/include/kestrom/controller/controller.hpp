#pragma once
// The record of one run, shared by every task of the run through a std::shared_ptr. A mining run
// has a MinerController, a chip test run a TesterController; the operations of the bring-up and of
// the board channel take the common part, `Controller`, and work on either.
//
// Every field is its own shared handle to its own asynchronous read/write lock, so a task may keep
// one field without the record. Each lock carries its rank in the order of docs/conventions.md
// ("Locks", miner_utils/data/lock_ranks.hpp), which the test build checks. Index lists by board
// slot 0 to 2 through `at_slot`: a slot a list lacks reads as absent.
//
// | field      | initial      | written by                                                      |
// |------------|--------------|-----------------------------------------------------------------|
// | miner_rx   | absent       | the run's board initialisation (its MinerMsg receiver)          |
// | hb_txs     | empty        | connecting: one entry per slot; a refused command empties one   |
// | hb_threads | empty        | connecting (board tasks); the shutdown joins and empties it     |
// | hb_slots   | empty        | connecting: one entry per slot; a refused command deactivates   |
// | psu        | the supply   | the power-supply operations, under the write lock               |
// | data       | the store    | never replaced                                                  |
// | m4_buffs   | absent       | hash-board creation puts the bridge in, the shutdown takes it   |
// | boards_left| empty        | a refused command: the board and why it left, in order          |

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/locked.hpp"
#include "common/rwlock.hpp"
#include "kestrom/controller/identifier/chip_type.hpp"
#include "kestrom/controller/identifier/identifier.hpp"
#include "kestrom/controller/join_handle.hpp"
#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/hashboard/hashboard_cmd.hpp"
#include "kestrom/hashboard/uart_job_thread.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "miner_utils/data/lock_ranks.hpp"
#include "miner_utils/data/miner_data.hpp"
#include "miner_utils/lib/miner_msg.hpp"
#include "platform/blocking.hpp"
#include "platform/platform.hpp"
#include "psu/bitmain/bitmain_psu.hpp"
#include "stratum/messages.hpp"

namespace kestrom::controller {

template <typename T> using Shared = std::shared_ptr<common::AsyncRwLock<T>>;

template <typename T> [[nodiscard]] Shared<T> make_shared_lock(T value, const common::LockRank &rank = {}) {
  return std::make_shared<common::AsyncRwLock<T>>(std::move(value), rank);
}

// Entry `slot` of a per-board list, or null when the list has no such entry.
template <typename List> [[nodiscard]] auto *at_slot(List &list, std::size_t slot) {
  return slot < list.size() ? &list[slot] : nullptr;
}

// One board slot's part in the run; with `active` 0 the chip numbers mean nothing.
struct HbSlot {
  std::uint32_t active = 0;
  std::uint32_t first_chip = 0;
  std::uint32_t last_chip = 0; // first_chip + chips that answered addressing - 1

  friend bool operator==(const HbSlot &, const HbSlot &) = default;
};

// A board the run lost: its task no longer took commands.
struct BoardLeft {
  std::uint32_t board = 0;
  std::string why;
};

// The register set the chain steps write: a mining run's is the detected chips', a test run's is
// always BM1362.
enum class ChainFamily { Bm1362, Bm1366 };

// The family of `type`; none for the chips the bring-up has no register set for.
[[nodiscard]] std::optional<ChainFamily> chain_family(identifier::ChipType type);
[[nodiscard]] hashboard::UartChipFamily uart_family(ChainFamily family);
// The per-board task's expected MH/s per MHz of one chip.
[[nodiscard]] float hash_factor(ChainFamily family);

// A board made by hash-board creation, with the number its chips are addressed from.
struct BoardEntry {
  hashboard::Hashboard board;
  std::uint32_t first_chip = 0;
};

using Store = std::shared_ptr<miner_utils::data::MinerData>;

class Controller {
public:
  // The supply and the store from the board identification; how the run reaches the devices.
  Controller(identifier::ControllerParts parts, platform::Platform platform, platform::BlockingExecutor blocking);
  Controller(const Controller &) = delete;
  Controller &operator=(const Controller &) = delete;
  virtual ~Controller() = default;

  Shared<std::optional<miner_utils::lib::MinerReceiver>> miner_rx;
  Shared<std::vector<std::optional<hashboard::HashboardSender>>> hb_txs;
  Shared<std::vector<JoinHandle>> hb_threads;
  Shared<std::vector<HbSlot>> hb_slots;
  Shared<psu::bitmain::BitmainPsu> psu;
  Store data;
  Shared<std::optional<m4_buffers::M4Buffers>> m4_buffs;
  // Never held across an await; the mining loop watches it to end a run that lost a board.
  common::Locked<std::vector<BoardLeft>> boards_left;

  const platform::Platform platform;
  const platform::BlockingExecutor blocking;
};

// The pool's share difficulty (first word; the others are never read).
struct PoolDifficulty {
  float difficulty = 1.0F;
  std::uint32_t second = 3;
  std::uint32_t third = 1;
};

struct VersionMask {
  std::uint32_t mask = 0;
  std::uint32_t shift = 0;
};

// A mining run's own fields: the pool client's sender (absent until the client is started), the
// pool's difficulty and its version-rolling setting (absent until the pool sends one).
class MinerController final : public Controller {
public:
  using Controller::Controller;

  Shared<std::optional<stratum::StratumSender>> stratum_tx =
      make_shared_lock(std::optional<stratum::StratumSender>{}, miner_utils::data::lock_rank::stratum_tx);
  Shared<PoolDifficulty> pool_difficulty =
      make_shared_lock(PoolDifficulty{}, common::LockRank::alone("pool_difficulty"));
  Shared<std::optional<VersionMask>> version_mask =
      make_shared_lock(std::optional<VersionMask>{}, common::LockRank::alone("version_mask"));
};

// What the chip tester keeps of one board during a test run; the tester owns its content.
struct TestBoard {};

// A test run's own field: one optional tester entry per board slot, all absent at first.
class TesterController final : public Controller {
public:
  using Controller::Controller;

  Shared<std::array<std::optional<TestBoard>, miner_utils::data::BOARD_SLOTS>> test_boards = make_shared_lock(
      std::array<std::optional<TestBoard>, miner_utils::data::BOARD_SLOTS>{}, common::LockRank::alone("test_boards"));
};

} // namespace kestrom::controller
