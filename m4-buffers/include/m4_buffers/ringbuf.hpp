#pragma once
// One ring of one board: a view into the shared memory (see layout.hpp) that owns nothing of the
// mapping, valid from `init_buffers` to `deinit_buffers`. A transmit ring has one producer (this
// end: the slot bytes, then tx_wr) and one consumer (the co-processor: tx_rd); a receive ring the
// other way round. The other end is another processor: indexes are loaded with acquire and stored
// with release, and every index is masked right after it is loaded, so a bad value from the other
// end never takes this end outside its ring.
//
// The receive side polls through the bridge's one ReceivePoller (receive_poller.hpp), which looks
// at every waiting ring with one timer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.hpp"
#include "m4_buffers/error.hpp"
#include "m4_buffers/layout.hpp"
#include "m4_buffers/receive_poller.hpp"

namespace m4_buffers {

// How long a wait for an empty transmit ring may take.
struct DrainLimits {
  std::chrono::steady_clock::duration stall;   // without the co-processor taking a slot
  std::chrono::steady_clock::duration overall; // in all
};

class RingBuf {
public:
  enum class Kind : std::uint8_t { Transmit, Receive };
  using Record = std::array<std::uint8_t, RECORD_BYTES>;
  using Clock = common::Clock;

  // `rd_ptr` and `wr_ptr` point at the ring's two words in the control block. `lease` is held for
  // the ring's life: its owner keeps the memory mapped while any ring holds it. A receive ring
  // waits through `poller`, or through one of its own when none is given.
  RingBuf(Kind kind, std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, std::byte *data_ptr,
          const boost::asio::any_io_executor &executor, std::shared_ptr<const void> lease = {},
          std::shared_ptr<ReceivePoller> poller = {});

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::uint32_t *rd_ptr() const { return rd_ptr_; }
  [[nodiscard]] std::uint32_t *wr_ptr() const { return wr_ptr_; }
  [[nodiscard]] std::byte *data_ptr() const { return data_ptr_; }

  // Transmit ring. Writes one frame into slot tx_wr and only then advances tx_wr. Fails, writing
  // nothing, with TxBufferFull while fewer than 32 slots are free (tested first), and with
  // TxDataTooBig for a frame of more than 126 bytes. Never waits.
  std::expected<void, M4BuffersError> write_slot(std::span<const std::uint8_t> frame);

  // Transmit ring. Completes once the co-processor has taken every slot. Fails with TxTimeout when
  // tx_rd has not moved for `limits.stall` (a stopped or halted co-processor) or the ring is still
  // not empty after `limits.overall` (a deep ring draining slowly), and with TxStopped soon after
  // `stop` is set: whoever waits must be able to end before the rings go away.
  boost::asio::awaitable<std::expected<void, M4BuffersError>> wait_empty(DrainLimits limits,
                                                                         const std::atomic<bool> &stop);

  // Receive ring. Waits until at least one record is there, then takes every record present:
  // bytes 0 to 10 of each, oldest first, and sets rx_rd to the rx_wr it read. Empty when nothing
  // came within `limit`.
  boost::asio::awaitable<std::vector<Record>> read_records(Clock::duration limit);

  // Receive ring. Takes every record present without waiting; empty when there is none.
  std::vector<Record> take_records();

  // Receive ring. An operation that completes, taking nothing, once a record is there; void(error_code).
  // Supports cancellation (then completes with operation_aborted).
  template <typename Token> auto async_wait_records(Token &&token) {
    return poller_->async_wait(rd_ptr_, wr_ptr_, std::forward<Token>(token));
  }

private:
  Kind kind_;
  std::uint32_t *rd_ptr_;
  std::uint32_t *wr_ptr_;
  std::byte *data_ptr_;
  common::Timer poll_timer_; // the transmit side's drain
  std::shared_ptr<const void> lease_;
  std::shared_ptr<ReceivePoller> poller_;
};

// A branch of common::select over a receive ring: its value is a non-empty batch of records.
class RecordsBranch {
public:
  using value_type = std::vector<RingBuf::Record>;

  explicit RecordsBranch(RingBuf &ring) : ring_(&ring) {}

  void arm(const boost::asio::any_io_executor &) {}

  std::optional<value_type> try_take() {
    auto batch = ring_->take_records();
    if (batch.empty()) {
      return std::nullopt;
    }
    return batch;
  }

  template <typename Token> auto wait(Token &&token) { return ring_->async_wait_records(std::forward<Token>(token)); }

private:
  RingBuf *ring_;
};

[[nodiscard]] inline RecordsBranch records(RingBuf &ring) { return RecordsBranch(ring); }

} // namespace m4_buffers
