#pragma once
// MinerMsg, the one message type into the mining loop. The pool client sends work, work
// clearing, difficulty and version mask; every board's UART job task sends the nonces its chips
// return; the supervisor sends the three tuning requests and the shutdown.
//
// A tuning request carries the sending end of a reply channel made for it alone (capacity 1,
// bool). The loop's tuning task sends true once the change is done; a request the loop drops
// shows to the requester as a reply channel closed without a value.
//
// Debug texts, as the logs show them:
//
//   NewWork(Array [String("4f2a"), Bool(true)], "08000002", 4)
//   NewDifficulty(SetDifficultyParams { difficulty: 1024.0 })
//   NewVersionMask(536862720, 13)
//   Solution(2, UartData { cmd: None, chipid: 3, addr: 0, data: [1, 2, 3, 4] })
//   ChangeClksAndVoltages(Sender, false)   ChangeChipClks(Sender)   ClearWork   Shutdown

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/channel.hpp"
#include "kestrom/types/uart_data.hpp"

namespace miner_utils::lib {

// The pool's share difficulty, the parameter of "mining.set_difficulty".
struct SetDifficultyParams {
  float difficulty = 0.0F;
  friend bool operator==(const SetDifficultyParams &, const SetDifficultyParams &) = default;
};

// The reply of a tuning request: true once the change is done.
using ReplySender = common::Sender<bool>;

struct NewWork {
  // The "params" of the pool's "mining.notify" exactly as received (normally a 9-element array).
  nlohmann::json params;
  // From the subscribe result or the latest "mining.set_extranonce", as the pool sent it.
  std::string extranonce1;
  std::uint32_t extranonce2_size = 0; // bytes
  // Held until the mining loop has taken the message, so that its sender can bound the work it
  // has queued and untaken (empty: not counted).
  std::shared_ptr<const void> ticket;
};

// The pool connection that gave the work has ended: its jobs are built on that connection's
// extranonce1, so no share of them can go to the pool any more.
struct ClearWork {};

struct NewDifficulty {
  SetDifficultyParams params;
};

struct NewVersionMask {
  std::uint32_t mask = 0;
  // The number of trailing zero bits of `mask`; 32 for a mask of 0.
  std::uint32_t shift = 0;

  [[nodiscard]] static NewVersionMask of(std::uint32_t mask);
};

// A nonce return of a chip on board `board`, as the board link parsed it.
struct Solution {
  std::uint32_t board = 0;
  kestrom::types::UartData nonce;
};

// Voltage first, then clocks; with `clocks_only` the clocks alone.
struct ChangeClksAndVoltages {
  ReplySender reply;
  bool clocks_only = false;
};

struct ChangeChipClks {
  ReplySender reply;
};

struct ChangeVoltage {
  ReplySender reply;
};

struct Shutdown {};

// Alternatives in variant order: the index is the message's tag, 0 to 8.
using MinerMsg = std::variant<NewWork, ClearWork, NewDifficulty, NewVersionMask, Solution, ChangeClksAndVoltages,
                              ChangeChipClks, ChangeVoltage, Shutdown>;

using MinerSender = common::Sender<MinerMsg>;
using MinerReceiver = common::Receiver<MinerMsg>;

// The channel of one run, holding at most MINER_CHANNEL_CAPACITY messages: a pool that floods
// notifications while the loop is busy makes its senders wait instead of growing memory (the pool
// client waits far sooner, with a handful of its jobs untaken: see NewWork's ticket). The
// mining loop closes its receiver when it ends (Receiver::close), so a sender never waits on a
// channel nobody reads.
inline constexpr std::size_t MINER_CHANNEL_CAPACITY = 65536;

[[nodiscard]] std::pair<MinerSender, MinerReceiver> miner_channel();

// A fresh reply channel for one tuning request: capacity 1, bool.
[[nodiscard]] std::pair<ReplySender, common::Receiver<bool>> reply_channel();

[[nodiscard]] std::string debug(const MinerMsg &msg);

// SetDifficultyParams { difficulty: 1024.0 }
[[nodiscard]] std::string debug(const SetDifficultyParams &params);

// A JSON value as the logs show it: Null, Bool(true), Number(1), Number(1.5), String("x"),
// Array [Number(1)], Object {"k": Null}.
[[nodiscard]] std::string json_debug(const nlohmann::json &value);

} // namespace miner_utils::lib
