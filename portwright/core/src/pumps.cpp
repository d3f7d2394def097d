#include "portwright_core/pumps.hpp"

#include <atomic>
#include <bit>
#include <cstring>

#include "portwright_core/board.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/error_handler.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"
#include "portwright_hal/shared_memory.hpp"

namespace portwright::core {
namespace {

static_assert(std::endian::native == std::endian::little, "the shared buffers are little-endian");

constexpr std::uint32_t CONTROL_WORDS_BYTES = 64;
constexpr std::uint16_t MAX_WORDS_8BIT = SLOT_SIZE - 2;
constexpr std::uint16_t MAX_WORDS_9BIT = (SLOT_SIZE - 2) / 2;

// Linux reads and writes these words from other cores: a slot is read only after the tx_wr that covers it,
// and a record is written before the rx_wr that hands it over.
class ControlBlock {
public:
  enum Word : std::uint32_t { tx_rd = 0, tx_wr = 4, rx_rd = 8, rx_wr = 12 };

  explicit ControlBlock(std::uint32_t *words) : words_(words) {}

  [[nodiscard]] std::uint32_t load(Word word, std::uint8_t hbid) const {
    return std::atomic_ref<std::uint32_t>(words_[word + hbid]).load(std::memory_order_acquire);
  }
  void store(Word word, std::uint8_t hbid, std::uint32_t value) const {
    std::atomic_ref<std::uint32_t>(words_[word + hbid]).store(value, std::memory_order_release);
  }

private:
  std::uint32_t *words_;
};

struct Ring {
  std::uint8_t *base;
  std::uint32_t mask;
};

// Buffer `id` with the mask of its slots or records; base is nullptr when it is not mapped.
Ring mapped_ring(std::uint8_t id, bool slots) {
  const SdbBuffer &buffer = shared.sdb_buffers[id];
  if (buffer.addr == 0) {
    return {nullptr, 0};
  }
  return {static_cast<std::uint8_t *>(hal::shm_translate(buffer.addr, buffer.len)),
          slots ? buffer.slot_mask : buffer.rec_mask};
}

void transmit(const ControlBlock &ctrl, std::uint8_t hbid) {
  const Ring ring = mapped_ring(tx_buffer_id(hbid), true);
  if (ring.base == nullptr) {
    return;
  }
  // Indexes are masked before use, so a bad value from the other side cannot reach outside the ring.
  const std::uint32_t rd = ctrl.load(ControlBlock::tx_rd, hbid) & ring.mask;
  const std::uint32_t wr = ctrl.load(ControlBlock::tx_wr, hbid) & ring.mask;
  if (rd == wr) {
    return;
  }
  BoardChannel &channel = shared.channels[hbid];
  const BoardWiring &board = BOARDS[hbid];
  if (!hal::uart_ready(board.uart) || channel.rx_full || channel.tx_busy.load(std::memory_order_acquire)) {
    return;
  }
  std::uint8_t *slot = channel.tx_stage.slot;
  std::memcpy(slot, ring.base + rd * SLOT_SIZE, SLOT_SIZE);
  const auto count = static_cast<std::uint16_t>(slot[0] | slot[1] << 8);
  const std::uint16_t capacity =
      shared.uart_settings[hbid].word_length == hal::WordLength::Bits9 ? MAX_WORDS_9BIT : MAX_WORDS_8BIT;
  if (count == 0 || count > capacity) {
    // Sending it would stop the firmware or read past the slot; the bridge goes on with the next one.
    log_err("main %s slot %lu holds %u words, skipped \r\n", board.hal_uart_name, static_cast<unsigned long>(rd),
            static_cast<unsigned>(count));
  } else {
    // Busy before the start, so the end of the frame cannot be seen before it.
    channel.tx_busy.store(true, std::memory_order_release);
    if (const hal::Status status = hal::uart_transmit_dma(board.uart, slot + 2, count); status != hal::Status::Ok) {
      log_err("main %s_Transmit_DMA error \r\n", board.hal_uart_name);
      Error_Handler(status);
    }
  }
  ctrl.store(ControlBlock::tx_rd, hbid, (rd + 1) & ring.mask);
}

void receive(const ControlBlock &ctrl, std::uint8_t hbid) {
  BoardChannel &channel = shared.channels[hbid];
  const std::uint16_t local_rd = channel.rx_ring_rd.load(std::memory_order_relaxed);
  if (local_rd == channel.rx_ring_wr.load(std::memory_order_acquire)) {
    return;
  }
  const auto local_next = static_cast<std::uint16_t>((local_rd + 1) & RX_RING_MASK);
  const Ring ring = mapped_ring(rx_buffer_id(hbid), false);
  if (ring.base == nullptr) {
    // Nowhere to put it (Linux never maps board 3's rings): dropped.
    channel.rx_ring_rd.store(local_next, std::memory_order_release);
    return;
  }
  const std::uint32_t rd = ctrl.load(ControlBlock::rx_rd, hbid) & ring.mask;
  const std::uint32_t wr = ctrl.load(ControlBlock::rx_wr, hbid) & ring.mask;
  const std::uint32_t next = (wr + 1) & ring.mask;
  if (next == rd) {
    // Linux's ring is full: the record waits in the local ring rather than overwrite an unread one.
    return;
  }
  std::memcpy(ring.base + wr * RECORD_SIZE, channel.rx_ring[local_rd], RECORD_SIZE);
  channel.rx_ring_rd.store(local_next, std::memory_order_release);
  ctrl.store(ControlBlock::rx_wr, hbid, next);
  if (free_records(rd, next, ring.mask) < RX_FULL_BELOW) {
    channel.rx_full = true;
  }
}

void recheck(const ControlBlock &ctrl, std::uint8_t hbid) {
  BoardChannel &channel = shared.channels[hbid];
  if (!channel.rx_full) {
    return;
  }
  const Ring ring = mapped_ring(rx_buffer_id(hbid), false);
  if (ring.base == nullptr) {
    return;
  }
  const std::uint32_t rd = ctrl.load(ControlBlock::rx_rd, hbid) & ring.mask;
  const std::uint32_t wr = ctrl.load(ControlBlock::rx_wr, hbid) & ring.mask;
  if (free_records(rd, wr, ring.mask) >= RX_FULL_BELOW) {
    channel.rx_full = false;
  }
}

} // namespace

void pump_rings() {
  const SdbBuffer &control = shared.sdb_buffers[CONTROL_BLOCK_ID];
  if (!shared.started || control.addr == 0) {
    return;
  }
  auto *words = static_cast<std::uint32_t *>(hal::shm_translate(control.addr, CONTROL_WORDS_BYTES));
  if (words == nullptr) {
    return;
  }
  const ControlBlock ctrl(words);
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    transmit(ctrl, hbid);
  }
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    receive(ctrl, hbid);
  }
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    recheck(ctrl, hbid);
  }
}

} // namespace portwright::core
