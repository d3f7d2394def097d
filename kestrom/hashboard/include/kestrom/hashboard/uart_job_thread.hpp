#pragma once
// uart_job_thread: a board's UART job task, the only writer of the board's transmit ring (beside
// the direct register reads, which take the same lock) and the only reader of its receive ring.
//
// Each pass holds the receive ring's write lock and waits for the first of: a command, a batch of
// returns, the deadline (8 s while no read is pending, 500 ms after a read's frames went out);
// the three are looked at in a random order each pass. Commands are handled one at a time, in
// arrival order, every frame of one in the ring before the next command.
//
// Returns (11 bytes, b0 to b10), one at a time in ring order:
// - b6 >= 8 and b7 = 0x44: dropped;
// - parsed as data = b2..b5, chipid = b6 >> 1, lowbits = b6 & 7, addr = b7, version = b8:b9,
//   crc = b10; a CRC5 mismatch over b2..b9 is only traced (target kestrom::types);
// - with a read pending and b7 its register: a register return for the read, which is answered
//   once `expected` of them are in (a read expecting 0 only at its deadline);
// - otherwise a nonce (data read big-endian): the same nonce as the last one forwarded is dropped
//   with an error line, any other goes to the mining loop as MinerMsg Solution.
//
// A frame too long for a slot is dropped with one error line. On a full transmit ring the task
// tries again every FULL_RING_RETRY, with one error line per full-ring episode, and keeps taking
// returns meanwhile; a frame the ring has not taken within TX_STALL_DEADLINE is dropped with an
// error line. A flush that sees the co-processor stall, or the ring still draining after
// TX_FLUSH_LIMIT, answers TxTimeout. The task ends after Shutdown, once every sender is gone, or
// as soon as its board asks it to stop while it waits on the transmit ring (a flush then answers
// TxStopped); it then drops a pending read's reply unanswered and lets go of the rings before its
// board hears of its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/rwlock.hpp"
#include "kestrom/hashboard/uart_job_cmd.hpp"
#include "m4_buffers/ringbuf.hpp"
#include "miner_utils/lib/miner_msg.hpp"

namespace kestrom::hashboard {

// The chip family a task serves; the two tasks differ only in the label of their CRC trace line.
enum class UartChipFamily { Bm1362, Bm1366 };

// "Bm1362", "Bm1366"
[[nodiscard]] std::string_view label(UartChipFamily family);

using SharedRing = std::shared_ptr<common::AsyncRwLock<m4_buffers::RingBuf>>;

// Without a pending read the deadline only writes a debug line.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{8};
// How long a read waits for its returns on the board, never scaled: it only guards against a dead
// chain, and a simulated answer crosses threads of the host, which a divisor does not speed up. A
// slower machine stretches it (`platform::stretched`). A read that counts the chips waits all of
// it; at its end the returns already in the ring still count.
inline constexpr std::chrono::milliseconds READ_TIMEOUT{500};
// The chain's pause after a baud-rate frame (through platform::scaled).
inline constexpr std::chrono::milliseconds BAUD_PAUSE{50};
// Between two tries to put a frame into a full transmit ring.
inline constexpr std::chrono::microseconds FULL_RING_RETRY{200};
// A flush gives up when the co-processor has taken no slot for this long, and a frame waiting on a
// full ring is dropped after it. Never scaled but stretched, as READ_TIMEOUT: it only guards
// against a dead co-processor, whose simulated stand-in is a thread of the host.
inline constexpr std::chrono::seconds TX_STALL_DEADLINE{3};
// A flush gives up on a ring still draining after this long, before its board stops waiting for
// it (never scaled but stretched, as TX_STALL_DEADLINE).
inline constexpr std::chrono::seconds TX_FLUSH_LIMIT{8};

// The task's deadlines that only guard against a dead chain or co-processor.
struct UartJobLimits {
  std::chrono::milliseconds read = READ_TIMEOUT;
  std::chrono::milliseconds tx_stall = TX_STALL_DEADLINE;
  std::chrono::milliseconds tx_flush = TX_FLUSH_LIMIT;
};

// The board's limits on a machine `slowness` times slower to answer (`platform::stretched`).
[[nodiscard]] UartJobLimits uart_job_limits(unsigned slowness);

struct UartJobInputs {
  std::uint32_t board = 0; // put into every Solution
  std::string name;        // "hashboard" and the index; the target of the task's log records
  UartJobReceiver commands;
  SharedRing rx_ring;
  SharedRing tx_ring;
  miner_utils::lib::MinerSender solutions;
  UartJobLimits limits{};
};

struct UartJobEnded {};

// The task's side of its tie to the board: `stop` asked for, `alive` kept to the very end.
struct UartJobTie {
  std::shared_ptr<const std::atomic<bool>> stop;
  common::Sender<UartJobEnded> alive;
};

// The board's side: the board's shutdown awaits the task's end before the rings are unmapped.
class UartJobEnd {
public:
  UartJobEnd(std::shared_ptr<std::atomic<bool>> stop, common::Receiver<UartJobEnded> ended)
      : stop_(std::move(stop)), ended_(std::move(ended)) {}

  // A task waiting on its transmit ring (a full ring or a flush) gives up and ends.
  void request_stop() const { stop_->store(true); }

  // True once the task has ended and let go of the rings; false when `deadline` passed first.
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds deadline);

private:
  std::shared_ptr<std::atomic<bool>> stop_;
  common::Receiver<UartJobEnded> ended_;
};

[[nodiscard]] std::pair<UartJobTie, UartJobEnd> uart_job_tie();

boost::asio::awaitable<void> uart_job_thread(UartChipFamily family, UartJobInputs inputs, UartJobTie tie);

// A running task: the sender of its commands and its end.
struct UartJob {
  UartJobSender sender;
  UartJobEnd end;
};

// Makes the task's command channel and spawns the task on `executor`, waiting at most `limits`.
[[nodiscard]] UartJob spawn_uart_job_thread(const boost::asio::any_io_executor &executor, UartChipFamily family,
                                            std::uint32_t board, std::string name, SharedRing rx_ring,
                                            SharedRing tx_ring, miner_utils::lib::MinerSender solutions,
                                            UartJobLimits limits = {});

} // namespace kestrom::hashboard
