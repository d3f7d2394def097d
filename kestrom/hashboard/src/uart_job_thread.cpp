/*
 * Runs one board's UART job as a coroutine. A Task waits fairly on its command channel, on records
 * arriving in the receive ring and on a timer, holding the receive ring's write lock meanwhile.
 * Commands write frames to the transmit ring, pause after a baud change, start a register read, or
 * drain the transmit ring. Records are dropped as sensor returns, collected as replies to the
 * pending read until its count or deadline, or forwarded as solutions unless they repeat the last
 * nonce. A shared stop flag and a sender alive for the coroutine's life let the owner request and
 * await the end.
 */
#include "kestrom/hashboard/uart_job_thread.hpp"

#include <optional>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/select.hpp"
#include "common/spawn.hpp"
#include "platform/path.hpp"

namespace kestrom::hashboard {
namespace {

namespace asio = boost::asio;
using m4_buffers::M4BuffersError;
using m4_buffers::RingBuf;
using miner_utils::lib::MinerMsg;
using miner_utils::lib::Solution;
using types::UartData;
using Record = RingBuf::Record;

constexpr std::string_view WRITE_FAILURE = "send uart write cmd";
constexpr std::string_view READ_FAILURE = "send uart read cmd";

// Returns of the chips' temperature sensors: nothing here asks for them.
bool is_sensor_return(const Record &b) { return b[6] >= 8 && b[7] == 0x44; }

// Reads the first four bytes as a big-endian value; for example, {0x12, 0x34, 0x56, 0x78} gives
// 0x12345678. Callers here pass UartData::data, which take_one fills with four bytes.
std::uint32_t big_endian(const std::vector<std::uint8_t> &data) {
  return static_cast<std::uint32_t>(data[0]) << 24 | static_cast<std::uint32_t>(data[1]) << 16 |
         static_cast<std::uint32_t>(data[2]) << 8 | data[3];
}

// Formats bytes as upper-case two-digit hex inside brackets; for example, {0x0A, 0xFF} gives "[0A,
// FF]".
std::string hex_bytes(std::span<const std::uint8_t> bytes) { return fmt::format("[{:02X}]", fmt::join(bytes, ", ")); }

std::string hex_frames(const std::vector<Frame> &frames) { return common::debug_list(frames, hex_bytes); }

// The read in progress: how many returns are still awaited, the channel to answer on, and the
// register whose returns count toward it.
struct PendingRead {
  std::uint32_t remaining;
  ReadReply reply;
  std::uint8_t reg;
};

class Task {
  enum class Wake { Command, Records, Deadline };

public:
  Task(UartChipFamily family, UartJobInputs inputs, std::shared_ptr<const std::atomic<bool>> stop,
       const asio::any_io_executor &executor)
      : family_(family), in_(std::move(inputs)), stop_(std::move(stop)), log_(common::logger(in_.name)),
        timer_(executor), pause_(executor) {}

  asio::awaitable<void> run() {
    // Armed before the loop, so the first wait already has a deadline.
    timer_.expires_after(IDLE_TIMEOUT);
    bool go_on = true;
    while (go_on && !stop_->load()) {
      // The receive ring stays write-locked through the wait and the handling of its result,
      // including the command writes that take records from it.
      auto rx = co_await in_.rx_ring->write();
      // Without a pending read, the deadline is pushed forward on every pass, so Deadline fires
      // only after IDLE_TIMEOUT with no other event. With a read pending, the read's own deadline
      // set in handle is kept.
      if (!read_opt_) {
        timer_.expires_after(IDLE_TIMEOUT);
      }
      // Fair: neither a stream of commands nor of records can hold back the other.
      auto event = co_await common::select_fair(common::on<Wake::Command>(common::recv(in_.commands)),
                                                common::on<Wake::Records>(m4_buffers::records(*rx)),
                                                common::on<Wake::Deadline>(common::timer(timer_)));
      switch (event.name()) {
      case Wake::Command: {
        auto &got = event.get<Wake::Command>();
        // No command can come any more once every sender is gone.
        go_on = got.has_value();
        if (go_on) {
          go_on = co_await handle(std::move(got->cmd), *rx);
        }
        break;
      }
      case Wake::Records: co_await take(event.get<Wake::Records>()); break;
      case Wake::Deadline: co_await on_deadline(*rx); break;
      }
    }
    log_->warn("Shutdown hashboard uart thread");
    // A read still pending at shutdown is discarded without an answer.
    read_opt_.reset();
  }

private:
  // False when the task ends.
  asio::awaitable<bool> handle(decltype(UartJobCmd::cmd) cmd, RingBuf &rx) {
    // A baud change writes its frame and then waits BAUD_PAUSE, scaled by the platform. No command
    // or record is taken during that wait.
    if (auto *c = std::get_if<UartJobCmd::UpdateBaudRate>(&cmd)) {
      log_->info("update baud rate {}", c->baud);
      log_->debug("uart write cmd {}", hex_bytes(c->frame));
      if (!co_await write(c->frame, WRITE_FAILURE, rx)) {
        co_return false;
      }
      pause_.expires_after(platform::scaled(BAUD_PAUSE));
      co_await pause_.async_wait(asio::use_awaitable);
      co_return true;
    }
    if (auto *c = std::get_if<UartJobCmd::WriteCmds>(&cmd)) {
      // The hex text of all frames is built only when debug logging is on.
      if (log_->should_log(spdlog::level::debug)) {
        log_->debug("uart write cmds {}", hex_frames(c->frames));
      }
      // Frames go out in order; once a write asks the task to end, the remaining frames are not
      // written.
      for (const auto &frame : c->frames) {
        if (!co_await write(frame, WRITE_FAILURE, rx)) {
          co_return false;
        }
      }
      co_return true;
    }
    if (auto *c = std::get_if<UartJobCmd::ReadCmd>(&cmd)) {
      for (const auto &frame : c->frames) {
        if (!co_await write(frame, READ_FAILURE, rx)) {
          co_return false;
        }
      }
      // A read still pending is dropped: its reply channel closes unanswered.
      read_opt_ = PendingRead{c->expected, std::move(c->reply), c->reg};
      ret_fifo_.clear();
      timer_.expires_after(in_.limits.read);
      co_return true;
    }
    if (auto *c = std::get_if<UartJobCmd::FlushTx>(&cmd)) {
      FlushResult flushed;
      {
        // The drain runs while the transmit ring's lock is held, so no frame from this task can be
        // written during it.
        const m4_buffers::DrainLimits limits{in_.limits.tx_stall, in_.limits.tx_flush};
        auto tx = co_await in_.tx_ring->write();
        flushed = co_await tx->wait_empty(limits, *stop_);
      }
      (void)c->done.try_send(flushed);
      co_return true;
    }
    // A command of any other alternative ends the task.
    co_return false;
  }

  // Puts one frame into the transmit ring; false when the task is to end instead.
  asio::awaitable<bool> write(const Frame &frame, std::string_view what, RingBuf &rx) {
    // The deadline counts from the first attempt, so retries on a full ring stop after tx_stall in
    // total.
    const auto give_up_at = common::Clock::now() + in_.limits.tx_stall;
    for (;;) {
      std::expected<void, M4BuffersError> written;
      {
        auto tx = co_await in_.tx_ring->write();
        // The transmit lock is held for one attempt only and is released before any pause.
        written = tx->write_slot(frame);
      }
      if (written) {
        // Cleared so that the next run of full-ring failures is logged again.
        full_logged_ = false;
        co_return true;
      }
      if (written.error().kind == M4BuffersError::Kind::TxDataTooBig) {
        // It can never fit: trying again would hang the task.
        log_->error("{} -> {}", what, m4_buffers::debug(written.error()));
        co_return true;
      }
      // A full ring is logged once per run of failures, not once per retry.
      if (!full_logged_) {
        log_->error("{} -> {}", what, m4_buffers::debug(written.error()));
        full_logged_ = true;
      }
      if (stop_->load()) {
        co_return false;
      }
      if (common::Clock::now() >= give_up_at) {
        // The co-processor took nothing for a whole stall deadline: it will not take this frame.
        log_->error("{} -> {}", what, m4_buffers::debug(M4BuffersError::Kind::TxTimeout));
        co_return true;
      }
      // The co-processor stops sending while its receive ring fills: keep taking returns.
      const auto returns = rx.take_records();
      co_await take(returns);
      pause_.expires_after(FULL_RING_RETRY);
      co_await pause_.async_wait(asio::use_awaitable);
    }
  }

  asio::awaitable<void> take(const std::vector<Record> &batch) {
    for (const Record &record : batch) {
      co_await take_one(record);
    }
  }

  // A full mining-loop channel holds the board's returns back here until the loop catches up.
  asio::awaitable<void> take_one(const Record &b) {
    if (is_sensor_return(b)) {
      co_return;
    }
    // Record layout as read here: bytes 2 to 5 are data, and byte 6 gives the chip id from bits 1
    // to 7 and the low bits from bits 0 to 2. Byte 7 is the register, bytes 8 and 9 a big-endian
    // version, and byte 10 the CRC. For example, byte 6 = 0x0B gives chipid 5 and lowbits 3.
    UartData ret{.cmd = std::nullopt,
                 .chipid = static_cast<std::uint8_t>(b[6] >> 1),
                 .addr = b[7],
                 .data = {b[2], b[3], b[4], b[5]},
                 .frame = {},
                 .version = static_cast<std::uint16_t>(b[8] << 8 | b[9]),
                 .lowbits = static_cast<std::uint8_t>(b[6] & 0x07),
                 .crc = b[10]};
    // The CRC check runs on every non-sensor record, and the record is handled afterwards in
    // either case.
    types::check_return_crc(label(family_), b, m4_buffers::RECORD_BYTES);
    // A pending read claims every return whose register byte equals its register; those returns
    // never go out as solutions.
    if (read_opt_ && b[7] == read_opt_->reg) {
      log_->trace("expecting a read return so parsing as read return");
      ret_fifo_.push_back(std::move(ret));
      // A read that expects nothing is answered only at its deadline.
      if (read_opt_->remaining > 0 && --read_opt_->remaining == 0) {
        answer_read();
      }
      co_return;
    }
    // A nonce is compared only with the previous solution, so a repeat separated by another nonce
    // goes through.
    const std::uint32_t nonce = big_endian(ret.data);
    if (last_nonce_ && big_endian(last_nonce_->data) == nonce) {
      if (read_opt_) {
        log_->error("got duplicate nonce: 0x{:08X}", nonce);
      } else {
        log_->error("got duplicate nonce: 0x{:X}", nonce);
      }
      co_return;
    }
    // Stored before sending, so a failed send still counts for the duplicate check and supplies
    // the copy that is logged.
    last_nonce_ = ret;
    MinerMsg solution = Solution{in_.board, std::move(ret)};
    const auto sent = co_await in_.solutions.send(std::move(solution));
    if (!sent) {
      log_->error("send solution -> {}", miner_utils::lib::debug(MinerMsg(Solution{in_.board, *last_nonce_})));
    }
  }

  // The pending read is cleared before the answer is offered without waiting. ret_fifo_ is not
  // cleared here but by the next read command.
  void answer_read() {
    PendingRead read = std::move(*read_opt_);
    read_opt_.reset();
    if (!read.reply.try_send(ret_fifo_)) {
      log_->error("send uart read return -> {}", types::debug(ret_fifo_));
    }
  }

  // Fires either at a pending read's limit or after IDLE_TIMEOUT without events.
  asio::awaitable<void> on_deadline(RingBuf &rx) {
    if (read_opt_) {
      // Returns already in the ring came in time, though the ring's poller, late on a busy host,
      // has not seen them yet.
      const auto returns = rx.take_records();
      co_await take(returns);
      if (!read_opt_) {
        co_return; // all of them came
      }
    }
    if (log_->should_log(spdlog::level::debug)) {
      const std::string read =
          read_opt_ ? fmt::format("Some(({}, Sender, {}))", read_opt_->remaining, read_opt_->reg) : std::string("None");
      log_->debug("timeout triggered; vars -> read_opt: {}, ret_fifo: {}", read, types::debug(ret_fifo_));
    }
    if (read_opt_) {
      log_->debug("outstanding {} returns when reading reg {:#x}", read_opt_->remaining, read_opt_->reg);
      answer_read();
    }
  }

  const UartChipFamily family_;
  UartJobInputs in_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::shared_ptr<spdlog::logger> log_;
  common::Timer timer_;
  common::Timer pause_;
  std::optional<PendingRead> read_opt_;
  std::vector<UartData> ret_fifo_;
  std::optional<UartData> last_nonce_;
  bool full_logged_ = false;
};

} // namespace

// Any family other than Bm1362 is labelled "Bm1366".
std::string_view label(UartChipFamily family) { return family == UartChipFamily::Bm1362 ? "Bm1362" : "Bm1366"; }

// Each limit is stretched by the platform's slowness factor.
UartJobLimits uart_job_limits(unsigned slowness) {
  return UartJobLimits{.read = platform::stretched(READ_TIMEOUT, slowness),
                       .tx_stall = platform::stretched(TX_STALL_DEADLINE, slowness),
                       .tx_flush = platform::stretched(TX_FLUSH_LIMIT, slowness)};
}

// Reports whether recv_within produced a value on the ended channel within `deadline`.
asio::awaitable<bool> UartJobEnd::wait(std::chrono::milliseconds deadline) {
  const auto got = co_await common::recv_within(ended_, deadline);
  co_return got.has_value();
}

// The tie goes into the job and the end stays with the owner; both share the same stop flag. The
// channel's sender travels with the tie, and its receiver with the end.
std::pair<UartJobTie, UartJobEnd> uart_job_tie() {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [alive, ended] = common::channel<UartJobEnded>(1);
  return {UartJobTie{stop, std::move(alive)}, UartJobEnd(stop, std::move(ended))};
}

asio::awaitable<void> uart_job_thread(UartChipFamily family, UartJobInputs inputs, UartJobTie tie) {
  // Declared first, so it goes last, even when the task throws: only then has the task let go of
  // the rings.
  const common::Sender<UartJobEnded> alive(std::move(tie.alive));
  // The task takes the stop flag, and this coroutine's executor drives both of its timers.
  Task task(family, std::move(inputs), std::move(tie.stop), co_await asio::this_coro::executor);
  co_await task.run();
}

UartJob spawn_uart_job_thread(const asio::any_io_executor &executor, UartChipFamily family, std::uint32_t board,
                              std::string name, SharedRing rx_ring, SharedRing tx_ring,
                              miner_utils::lib::MinerSender solutions, UartJobLimits limits) {
  // The receiving end of the command channel goes to the task. Once every returned sender is gone,
  // the task's loop ends.
  auto [sender, receiver] = uart_job_channel();
  auto [tie, end] = uart_job_tie();
  UartJobInputs inputs{
      board, std::move(name), std::move(receiver), std::move(rx_ring), std::move(tx_ring), std::move(solutions)};
  inputs.limits = limits;
  common::TaskName task_name{inputs.name, "uart job"};
  // The job starts at once; the caller keeps the command sender and the end handle.
  common::spawn(executor, std::move(task_name), uart_job_thread(family, std::move(inputs), std::move(tie)));
  return UartJob{std::move(sender), std::move(end)};
}

} // namespace kestrom::hashboard
