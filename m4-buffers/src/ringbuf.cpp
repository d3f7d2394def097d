/*
 * Shared-memory rings between the host and a co-processor: each RingBuf points at a read index
 * word, a write index word and a data area. On a Transmit ring the host writes: write_slot fills
 * the slot at the write index and advances it, and wait_empty polls until the read index catches
 * up. On a Receive ring the host reads: take_records copies every record between the indexes,
 * publishes the new read index and tells the poller, and read_records waits for records up to a
 * time limit. Index words are loaded with acquire and masked, and stored with release.
 */
#include "m4_buffers/ringbuf.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>

#include <boost/asio/use_awaitable.hpp>

#include "common/select.hpp"

namespace m4_buffers {
namespace {

enum class Read { Records, TimedOut };

static_assert(std::endian::native == std::endian::little, "the control block holds little-endian words");

// The acquire pairs with the other side's release store, so data written before an index moved is
// visible here; the mask drops any higher bits the other end leaves set.
std::uint32_t load(std::uint32_t *word, std::uint32_t mask) {
  return std::atomic_ref(*word).load(std::memory_order_acquire) & mask;
}

void store(std::uint32_t *word, std::uint32_t value) { std::atomic_ref(*word).store(value, std::memory_order_release); }

} // namespace

RingBuf::RingBuf(Kind kind, std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, std::byte *data_ptr,
                 const boost::asio::any_io_executor &executor, std::shared_ptr<const void> lease,
                 std::shared_ptr<ReceivePoller> poller)
    : kind_(kind), rd_ptr_(rd_ptr), wr_ptr_(wr_ptr), data_ptr_(data_ptr), poll_timer_(executor),
      lease_(std::move(lease)), poller_(std::move(poller)) {
  // A Receive ring always ends up with a poller, which take_records relies on; rings given the
  // same poller share it.
  if (kind_ == Kind::Receive && !poller_) {
    poller_ = std::make_shared<ReceivePoller>(executor);
  }
}

std::expected<void, M4BuffersError> RingBuf::write_slot(std::span<const std::uint8_t> frame) {
  assert(kind_ == Kind::Transmit);
  const std::uint32_t rd = load(rd_ptr_, TX_MASK);
  const std::uint32_t wr = load(wr_ptr_, TX_MASK);
  // Full when the reader is ahead by less than the mask's step: the tests refuse rd 31, wr 0 and
  // accept rd 32, wr 0. Equal indexes mean empty. Space is checked before length.
  if (rd != wr && ((rd - wr) & TX_SPACE_MASK) == 0) {
    return std::unexpected(M4BuffersError::Kind::TxBufferFull);
  }
  if (frame.size() > MAX_FRAME) {
    return std::unexpected(M4BuffersError::tx_data_too_big(frame.size()));
  }
  std::byte *slot = data_ptr_ + SLOT_SIZE * wr;
  slot[0] = static_cast<std::byte>(frame.size());
  slot[1] = std::byte{0};
  std::memcpy(slot + 2, frame.data(), frame.size());
  // Published only after the copy, with release, so the co-processor never reads a half-written
  // slot.
  store(wr_ptr_, (wr + 1) & TX_MASK);
  return {};
}

boost::asio::awaitable<std::expected<void, M4BuffersError>> RingBuf::wait_empty(DrainLimits limits,
                                                                                const std::atomic<bool> &stop) {
  assert(kind_ == Kind::Transmit);
  std::uint32_t last_rd = load(rd_ptr_, TX_MASK);
  const auto started = Clock::now();
  auto moved_at = started;
  for (;;) {
    const std::uint32_t rd = load(rd_ptr_, TX_MASK);
    // Emptiness is checked before the stop flag, so a drained ring succeeds even when stop is set.
    // The stall bound restarts whenever rd moves and the overall bound does not, so a slow but
    // steady drain still ends.
    if (rd == load(wr_ptr_, TX_MASK)) {
      co_return std::expected<void, M4BuffersError>{};
    }
    if (stop.load()) {
      co_return std::unexpected(M4BuffersError::Kind::TxStopped);
    }
    const auto now = Clock::now();
    if (rd != last_rd) {
      last_rd = rd;
      moved_at = now;
    } else if (now - moved_at >= limits.stall) {
      co_return std::unexpected(M4BuffersError::Kind::TxTimeout);
    }
    if (now - started >= limits.overall) {
      co_return std::unexpected(M4BuffersError::Kind::TxTimeout);
    }
    poll_timer_.expires_after(POLL_PERIOD);
    co_await poll_timer_.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<std::vector<RingBuf::Record>> RingBuf::read_records(Clock::duration limit) {
  auto got = co_await common::select(common::on<Read::Records>(records(*this)),
                                     common::on<Read::TimedOut>(common::after(limit)));
  // A timeout yields an empty batch, not an error.
  if (got.is<Read::TimedOut>()) {
    co_return std::vector<Record>{};
  }
  co_return std::move(got.get<Read::Records>());
}

std::vector<RingBuf::Record> RingBuf::take_records() {
  assert(kind_ == Kind::Receive);
  const std::uint32_t wr = load(wr_ptr_, RX_MASK);
  std::uint32_t rd = load(rd_ptr_, RX_MASK);
  std::vector<Record> batch;
  if (rd != wr) {
    // The masked difference counts across the wrap: in the tests' ring, rd 65534 and wr 1 give 3
    // records.
    batch.reserve((wr - rd) & RX_MASK);
    while (rd != wr) {
      Record &record = batch.emplace_back();
      std::memcpy(record.data(), data_ptr_ + RECORD_SIZE * rd, record.size());
      rd = (rd + 1) & RX_MASK;
    }
    // Release: the co-processor may reuse these records only after they were copied.
    store(rd_ptr_, wr);
    poller_->records_taken();
  }
  return batch;
}

} // namespace m4_buffers
