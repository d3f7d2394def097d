#pragma once
// One ring of one board: a view into the shared memory (see layout.hpp) that owns nothing of the
// mapping, valid from `init_buffers` to `deinit_buffers`. A transmit ring has one producer (this
// end: the slot bytes, then tx_wr) and one consumer (the co-processor: tx_rd); a receive ring the
// other way round. The other end is another processor: indexes are loaded with acquire and stored
// with release, and every index is masked right after it is loaded, so a bad value from the other
// end never takes this end outside its ring.
//
// The receive side polls: every 10 us while records keep arriving; while the ring stays empty
// the wait doubles, up to WARM_POLL_MAX for a while after the last record (hashing chips return
// nonces many times a second) and up to IDLE_POLL_MAX after that. Idle rings wake on a shared
// time grid, so several of them cost one wake-up.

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
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>

#include "common/clock.hpp"
#include "m4_buffers/error.hpp"
#include "m4_buffers/layout.hpp"

namespace m4_buffers {

inline constexpr std::chrono::microseconds POLL_PERIOD{10};
// How long a ring counts as busy after its last record: it is polled every POLL_PERIOD meanwhile.
inline constexpr std::chrono::microseconds BUSY_WINDOW{1000};
// The longest wait between two looks within WARM_WINDOW of the last record.
inline constexpr std::chrono::microseconds WARM_POLL_MAX{500};
inline constexpr std::chrono::seconds WARM_WINDOW{2};
// The longest wait between two looks at a ring that has long been empty.
inline constexpr std::chrono::microseconds IDLE_POLL_MAX{1000};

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
  // the ring's life: its owner keeps the memory mapped while any ring holds it.
  RingBuf(Kind kind, std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, std::byte *data_ptr,
          const boost::asio::any_io_executor &executor, std::shared_ptr<const void> lease = {});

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
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [this, started = false](auto &self, boost::system::error_code ec = {}) mutable {
          if (ec) {
            self.complete(ec);
            return;
          }
          if (started && look()) {
            self.complete({});
            return;
          }
          // A cancellation that came while the last wait was completing finds no wait to end.
          if (self.cancelled() != boost::asio::cancellation_type::none) {
            self.complete(boost::asio::error::operation_aborted);
            return;
          }
          started = true;
          arm_poll_timer();
          poll_timer_.async_wait(std::move(self));
        },
        token, poll_timer_);
  }

private:
  [[nodiscard]] bool has_records() const;
  // Looks once and adapts the poll period to what it saw.
  bool look();
  void note(bool found);
  void arm_poll_timer();

  Kind kind_;
  std::uint32_t *rd_ptr_;
  std::uint32_t *wr_ptr_;
  std::byte *data_ptr_;
  common::Timer poll_timer_;
  std::shared_ptr<const void> lease_;
  Clock::time_point last_record_{};
  Clock::duration poll_period_ = POLL_PERIOD;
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
