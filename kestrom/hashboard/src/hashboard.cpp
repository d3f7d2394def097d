/*
 * Implements the board's operations on chip commands. Most of them wrap frames into a UartJobCmd
 * and put it on the unbounded `uart_tx` channel to the UART job task. With no task (`uart_tx`
 * empty), writes, reads, flushes and shutdown quietly succeed, while the chip reads fail with
 * UartThreadMissing. Reads carry a reply channel that the task answers, and a flush waits for the
 * task's FlushResult within a stretched deadline. Baud and clock changes also record the new value
 * in the board's slot of the shared store. run_uart_and_read_one uses the rings directly, without
 * the task.
 */
#include "kestrom/hashboard/hashboard.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/select.hpp"
#include "log.hpp"
#include "platform/path.hpp"

namespace kestrom::hashboard {
namespace {

namespace asio = boost::asio;
using miner_utils::api::HashboardError;
using types::ChipCmd;
using types::UartData;
using Kind = HashboardError::Kind;

// The two ways the wait on the receive ring in run_uart_and_read_one can end.
enum class ReadOne { Records, TimedOut };

// How many separate GREMOVE commands init_chip_ids queues before it writes the chip addresses.
constexpr int GREMOVE_REPEATS = 3;

// The UART job channel is unbounded: a send fails only once the task has gone.
std::expected<void, OpError> send_to(UartJobSender &tx, UartJobCmd cmd) {
  // Any failed try_send is reported as SendError::Closed, whatever the reason.
  if (!tx.try_send(std::move(cmd))) {
    return std::unexpected(OpError(common::SendError::Closed));
  }
  return {};
}

// Keeps only each command's frame, in order. Every other field of the UartData is dropped, so a
// write carries no register or reply routing.
std::vector<Frame> frames_of(std::vector<UartData> cmds) {
  std::vector<Frame> frames;
  frames.reserve(cmds.size());
  for (auto &cmd : cmds) {
    frames.push_back(std::move(cmd.frame));
  }
  return frames;
}

} // namespace

// The name is "hashboard" followed by the index, e.g. index 2 gives "hashboard2". It is also the
// target of the board's log records.
Hashboard::Hashboard(std::uint32_t index, Store data, SharedRing tx_ring, SharedRing rx_ring,
                     platform::BlockingExecutor blocking)
    : index(index), name(fmt::format("hashboard{}", index)), tx_ring(std::move(tx_ring)), rx_ring(std::move(rx_ring)),
      data(std::move(data)), blocking(std::move(blocking)) {}

Hashboard::Hashboard(Hashboard &&) noexcept = default;
Hashboard &Hashboard::operator=(Hashboard &&) noexcept = default;
Hashboard::~Hashboard() = default;

// Once init_chip_ids has run, a global read expects one return per chip. Before that it uses
// UNCOUNTED_RETURNS, the same count read_all_chips uses for counting the chips.
std::uint32_t Hashboard::expected_returns() const { return chips_counted ? chip_count() : UNCOUNTED_RETURNS; }

asio::awaitable<std::expected<void, OpError>> Hashboard::send_writes(std::vector<UartData> cmds) {
  // The frames are taken before the check, so with no task the commands are consumed and dropped,
  // yet the call reports success.
  auto frames = frames_of(std::move(cmds));
  if (!uart_tx) {
    co_return std::expected<void, OpError>();
  }
  UartJobCmd msg{UartJobCmd::WriteCmds{std::move(frames)}};
  co_return send_to(*uart_tx, std::move(msg));
}

asio::awaitable<std::expected<void, OpError>> Hashboard::send_read(UartData cmd, ReadReply reply,
                                                                   std::uint32_t expected) {
  if (!uart_tx) {
    co_return std::expected<void, OpError>();
  }
  // The task matches returns against `cmd.addr`, and the read is answered once `expected` returns
  // are in.
  UartJobCmd msg{UartJobCmd::ReadCmd{cmd.addr, {std::move(cmd.frame)}, std::move(reply), expected}};
  co_return send_to(*uart_tx, std::move(msg));
}

asio::awaitable<std::expected<void, OpError>> Hashboard::update_baudrate(UartData cmd, std::uint32_t baud) {
  // A failed send returns before the slot is touched, so the recorded baud stays as it was. With
  // no task the baud is still recorded.
  if (uart_tx) {
    UartJobCmd msg{UartJobCmd::UpdateBaudRate{std::move(cmd.frame), baud}};
    if (auto sent = send_to(*uart_tx, std::move(msg)); !sent) {
      co_return sent;
    }
  }
  auto slots = co_await data->boards.write();
  // The slot is written only when the index is in range and the board's stats exist; otherwise
  // nothing is recorded.
  if (index < slots->size() && (*slots)[index]) {
    (*slots)[index]->baud = baud;
  }
  co_return std::expected<void, OpError>();
}

asio::awaitable<std::expected<void, OpError>> Hashboard::flush_uart_tx() {
  if (!uart_tx) {
    co_return std::expected<void, OpError>();
  }
  // Room for the task's single answer to this flush.
  auto [done, flushed] = common::channel<FlushResult>(1);
  UartJobCmd msg{UartJobCmd::FlushTx{std::move(done)}};
  if (auto sent = send_to(*uart_tx, std::move(msg)); !sent) {
    co_return sent;
  }
  // The result has three layers. Empty means the deadline passed, reported as TxTimeout. An empty
  // inner value means the task dropped `done` without answering, reported as UartThreadMissing.
  // Otherwise it is the task's FlushResult, whose error is passed on.
  auto answer = co_await common::recv_within(flushed, platform::stretched(FLUSH_DEADLINE, slowness));
  if (!answer) {
    co_return std::unexpected(OpError(m4_buffers::M4BuffersError(m4_buffers::M4BuffersError::Kind::TxTimeout)));
  }
  if (!*answer) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartThreadMissing)));
  }
  if (!**answer) {
    co_return std::unexpected(OpError((*answer)->error()));
  }
  co_return std::expected<void, OpError>();
}

asio::awaitable<std::expected<void, OpError>> Hashboard::send_uart_shutdown() {
  if (!uart_tx) {
    co_return std::expected<void, OpError>();
  }
  UartJobCmd msg{UartJobCmd::Shutdown{}};
  co_return send_to(*uart_tx, std::move(msg));
}

// Sends a GREAD of `reg` addressed to chip 0 with UNCOUNTED_RETURNS, the read that counts the
// chips. The task answers it only when its read deadline ends, with every matching return.
asio::awaitable<std::expected<std::vector<UartData>, OpError>> Hashboard::read_all_chips(std::uint8_t reg) {
  const std::string board = name;
  if (!uart_tx) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartThreadMissing)));
  }
  UartData read = UartData::create(ChipCmd::GREAD, 0, reg, {});
  auto [reply, returns] = common::unbounded_channel<std::vector<UartData>>();
  UartJobCmd msg{UartJobCmd::ReadCmd{reg, {std::move(read.frame)}, std::move(reply), UNCOUNTED_RETURNS}};
  if (auto sent = send_to(*uart_tx, std::move(msg)); !sent) {
    co_return std::unexpected(sent.error());
  }
  // A closed reply channel means the task ended without answering. An empty answer means no chip
  // returned anything, reported as UartReturnTimeout.
  auto got = co_await returns.recv();
  if (!got) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartThreadMissing)));
  }
  common::logger(board)->debug("read cmd got: {} with len {}", types::debug(*got), got->size());
  if (got->empty()) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartReturnTimeout)));
  }
  co_return std::move(*got);
}

asio::awaitable<std::expected<std::uint32_t, OpError>> Hashboard::init_chip_ids(std::uint32_t first) {
  if (!uart_tx) {
    co_return std::unexpected(OpError(HashboardError(Kind::SetChipIdsError, "Uart channel missing")));
  }
  // The chip count is the number of returns for register 0; e.g. 3 returns count 3 chips.
  auto returns = co_await read_all_chips(0x00);
  if (!returns) {
    co_return std::unexpected(returns.error());
  }
  const auto count = static_cast<std::uint32_t>(returns->size());
  returns->clear();
  // With `first` at or above CHIP_ADDRESSES no id is free, so any answering chip makes this fail.
  // Otherwise the count must fit in CHIP_ADDRESSES - first.
  const std::uint32_t free_ids = first < CHIP_ADDRESSES ? CHIP_ADDRESSES - first : 0;
  if (count > free_ids) {
    co_return std::unexpected(OpError(HashboardError(
        Kind::SetChipIdsError,
        fmt::format("{} chips answered but only {} chip ids are free from chip id {}", count, free_ids, first))));
  }
  const UartData remove = UartData::create(ChipCmd::GREMOVE, 0, 0, {});
  // Each GREMOVE is its own WriteCmds holding a copy of the frame. Commands are handled in arrival
  // order, so all of them are written before the address frames.
  for (int i = 0; i < GREMOVE_REPEATS; ++i) {
    UartJobCmd msg{UartJobCmd::WriteCmds{{remove.frame}}};
    if (auto sent = send_to(*uart_tx, std::move(msg)); !sent) {
      co_return std::unexpected(sent.error());
    }
  }
  std::vector<Frame> addresses;
  addresses.reserve(count);
  // Chip k gets id first + k, cast to 8 bits; e.g. first 0 with 3 chips gives ids 0, 1 and 2, all
  // sent in one WriteCmds.
  for (std::uint32_t k = 0; k < count; ++k) {
    addresses.push_back(UartData::create(ChipCmd::GWCHIPADDR, static_cast<std::uint8_t>(first + k), 0, {}).frame);
  }
  UartJobCmd msg{UartJobCmd::WriteCmds{std::move(addresses)}};
  if (auto sent = send_to(*uart_tx, std::move(msg)); !sent) {
    co_return std::unexpected(sent.error());
  }
  // The bounds are set once the frames are queued, not once they are written. From here on,
  // expected_returns uses chip_count().
  first_chip = first;
  last_chip = first + count - 1;
  chips_counted = true;
  co_return count;
}

// A failed send is only logged. The dividers are still recorded for `chip`, provided the slot
// exists and `chip` is within its chip_clocks.
asio::awaitable<void> Hashboard::send_chip_clk(std::uint32_t chip, std::vector<UartData> cmds,
                                               const controller::registers::ClkDividers &dividers) {
  const std::string board = name;
  if (auto sent = co_await send_writes(std::move(cmds)); !sent) {
    common::logger(board)->warn("send_writes() -> {}", sent.error());
  }
  auto slots = co_await data->boards.write();
  if (index < slots->size() && (*slots)[index] && chip < (*slots)[index]->chip_clocks.size()) {
    (*slots)[index]->chip_clocks[chip] = dividers;
  }
}

// As in send_chip_clk, a failed send is only logged, and the same dividers are then recorded for
// every chip in the slot.
asio::awaitable<void> Hashboard::send_clks(std::vector<UartData> cmds,
                                           const controller::registers::ClkDividers &dividers) {
  const std::string board = name;
  if (auto sent = co_await send_writes(std::move(cmds)); !sent) {
    common::logger(board)->warn("send_writes() -> {}", sent.error());
  }
  auto slots = co_await data->boards.write();
  if (index < slots->size() && (*slots)[index]) {
    for (auto &clock : (*slots)[index]->chip_clocks) {
      clock = dividers;
    }
  }
}

// Writes the frame straight into the transmit ring under its lock and waits a settle time. It then
// holds the receive ring's lock while waiting, within the stretched deadline, for whatever records
// the ring yields, and parses the first one.
asio::awaitable<std::expected<UartData, OpError>> Hashboard::run_uart_and_read_one(Frame frame) {
  {
    auto tx = co_await tx_ring->write();
    if (auto written = tx->write_slot(frame); !written) {
      // Seen by the caller only as the timeout that follows.
      log->error("tx_rb -> {}", m4_buffers::debug(written.error()));
    }
  }
  // std::max keeps the scaled settle time from dropping below READ_ONE_SETTLE_LEAST when scaling
  // shortens it.
  co_await platform::sleep_for(std::max(platform::scaled(READ_ONE_SETTLE), READ_ONE_SETTLE_LEAST));
  std::vector<m4_buffers::RingBuf::Record> records;
  {
    auto rx = co_await rx_ring->write();
    const auto deadline = platform::stretched(READ_ONE_DEADLINE, slowness);
    auto got = co_await common::select(common::on<ReadOne::Records>(m4_buffers::records(*rx)),
                                       common::on<ReadOne::TimedOut>(common::after(deadline)));
    if (got.is<ReadOne::TimedOut>()) {
      co_return std::unexpected(OpError(HashboardError(Kind::UartReturnTimeout)));
    }
    records = std::move(got.get<ReadOne::Records>());
  }
  // A lone return is not trusted as the chain's answer.
  if (records.size() < 2) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartReturnTimeout)));
  }
  // Only the first record is parsed and the rest are discarded. A record that fails to parse is
  // also reported as UartReturnTimeout.
  auto parsed = UartData::from_read_return(records.front());
  if (!parsed) {
    co_return std::unexpected(OpError(HashboardError(Kind::UartReturnTimeout)));
  }
  co_return std::move(*parsed);
}

} // namespace kestrom::hashboard
