/*
 * Runs each board's UART reception: a circular DMA buffer holds two responses, the half- and
 * full-complete interrupts copy one each into the board's local ring, and the error interrupt
 * flags the board for a restart. Per-board Reception state is written by start_reception and read
 * by those interrupts; reception_service restarts failed receptions and reports dropped responses.
 * uart_start, uart_stop and uart_apply reconfigure a board, stopping a running UART before setting
 * it up again.
 */
#include "portwright_core/uart.hpp"

#include <atomic>
#include <cstring>

#include "portwright_core/channel.hpp"
#include "portwright_core/error_handler.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart_clock.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::core {

namespace {

constexpr std::uint32_t RESTART_DELAY_MS = 30;
// A reception start that the UART refused is tried again this much later, so a lasting refusal costs one
// log line a second.
constexpr std::uint32_t RETRY_DELAY_MS = 1000;
// At most one dropped-response line per board per this many milliseconds.
constexpr std::uint32_t DROP_REPORT_INTERVAL_MS = 1000;

using RxCopy = void (*)(std::uint8_t hbid, std::uint32_t offset);

// Appends one N-byte response from the double buffer to the board's local ring. A full ring keeps its
// pending records and the response is counted as dropped.
template <std::uint8_t N> void copy_rx_frame(std::uint8_t hbid, std::uint32_t offset) {
  BoardChannel &channel = shared.channels[hbid];
  const std::uint16_t wr = channel.rx_ring_wr.load(std::memory_order_relaxed);
  const auto next = static_cast<std::uint16_t>((wr + 1) & RX_RING_MASK);
  // One entry stays empty so full (next == rd) differs from empty (wr == rd); the ring holds
  // RX_RING_MASK records.
  if (next == channel.rx_ring_rd.load(std::memory_order_acquire)) {
    channel.rx_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(channel.rx_ring[wr], shared.uart_settings[hbid].rx_dma_buf + offset, N);
  // Released after the copy, so a reader that acquires wr sees the whole record.
  channel.rx_ring_wr.store(next, std::memory_order_release);
}

// Sizes 9 and 11 get their own copier; any other size, 10 included, copies 10 bytes.
RxCopy copy_for(std::uint8_t size) {
  switch (size) {
  case 9: return copy_rx_frame<9>;
  case 11: return copy_rx_frame<11>;
  default: return copy_rx_frame<10>;
  }
}

// Per-board reception state; copy and size are set together from one return size.
struct Reception {
  RxCopy copy = copy_rx_frame<BOOT_RETURN_SIZE>;
  std::uint8_t size = BOOT_RETURN_SIZE;
  std::atomic<bool> failed{false}; // set by the error interrupt
  bool retry = false;
  std::uint32_t retry_at = 0;
  std::uint32_t dropped_reported = 0;
  // Starts at 0, so the first drop is reported at once.
  std::uint32_t next_drop_report_at = 0;
};

constinit Reception receptions[BOARD_COUNT];

// Wrap-safe: now 5 and at 0xFFFFFFF0 differ by 21, so the time counts as passed across the tick's
// wrap.
bool elapsed(std::uint32_t now, std::uint32_t at) { return static_cast<std::int32_t>(now - at) >= 0; }

void start_reception(std::uint8_t hbid) {
  Reception &rx = receptions[hbid];
  UartSettings &settings = shared.uart_settings[hbid];
  rx.retry = false;
  rx.failed.store(false, std::memory_order_relaxed);
  rx.size = shared.return_size;
  rx.copy = copy_for(shared.return_size);
  // Two responses: bytes in 8-bit mode, two-byte words in 9-bit mode.
  const auto words = static_cast<std::uint16_t>(settings.word_length == hal::WordLength::Bits8 ? 2 * rx.size : rx.size);
  // A refused start is retried by reception_service after RETRY_DELAY_MS while the UART is marked
  // running.
  if (hal::uart_receive_dma_circular(BOARDS[hbid].uart, settings.rx_dma_buf, words) != hal::Status::Ok) {
    log_err("Failed setting up the DMA for %s \r\n", BOARDS[hbid].uart_name);
    rx.retry = true;
    rx.retry_at = hal::tick_ms() + RETRY_DELAY_MS;
  }
}

void report_dropped(std::uint8_t hbid, std::uint32_t now) {
  Reception &rx = receptions[hbid];
  const std::uint32_t dropped = shared.channels[hbid].rx_dropped.load(std::memory_order_relaxed);
  // Logs only when the count changed since the last report and the interval has passed.
  if (dropped == rx.dropped_reported || !elapsed(now, rx.next_drop_report_at)) {
    return;
  }
  log_err("%s local receive ring full, %lu responses dropped since boot\r\n", BOARDS[hbid].uart_name,
          static_cast<unsigned long>(dropped));
  rx.dropped_reported = dropped;
  rx.next_drop_report_at = now + DROP_REPORT_INTERVAL_MS;
}

void copy_response(std::uint32_t uart, bool second_half) {
  // Called from the DMA interrupts; a UART of no board is logged and ignored. The second response
  // starts size bytes in.
  const int hbid = board_of_uart(uart);
  if (hbid < 0) {
    log_info("bad huart \r\n");
    return;
  }
  const Reception &rx = receptions[hbid];
  rx.copy(static_cast<std::uint8_t>(hbid), second_half ? rx.size : 0);
}

} // namespace

void uart_start(std::uint8_t hbid, std::uint32_t baud, hal::WordLength word_length) {
  BoardUart &board = shared.board_uarts[hbid];
  // A running UART is stopped and given RESTART_DELAY_MS before it is reconfigured.
  if (board.uart_running) {
    board.uart_running = false;
    uart_stop(hbid);
    hal::delay_ms(RESTART_DELAY_MS);
  }
  UartSettings &settings = shared.uart_settings[hbid];
  settings.baud = baud;
  settings.word_length = word_length;
  const hal::UartConfig config{baud, word_length, settings.dma_mem_size, settings.dma_periph_size,
                               shared.uart_kernel_hz[hbid]};
  if (hal::uart_init(BOARDS[hbid].uart, config) != hal::Status::Ok) {
    Error_Handler();
  }
  start_reception(hbid);
  // Set even when start_reception was refused, so reception_service keeps retrying.
  board.uart_running = true;
}

void uart_stop(std::uint8_t hbid) {
  const std::uint32_t uart = BOARDS[hbid].uart;
  // Spins, calling idle, until the UART reports ready; abort and deinit failures are fatal.
  while (!hal::uart_ready(uart)) {
    hal::idle();
  }
  if (hal::uart_abort(uart) != hal::Status::Ok) {
    Error_Handler();
  }
  if (hal::uart_deinit(uart) != hal::Status::Ok) {
    Error_Handler();
  }
  receptions[hbid].retry = false;
  receptions[hbid].failed.store(false, std::memory_order_relaxed);
}

void uart_apply(std::uint8_t hbid, bool run_now, std::uint32_t baud, hal::WordLength word_length) {
  // run_now starts or restarts at once; otherwise a running UART is stopped and only baud and word
  // length are recorded.
  if (run_now) {
    uart_start(hbid, baud, word_length);
    return;
  }
  BoardUart &board = shared.board_uarts[hbid];
  if (board.uart_running) {
    board.uart_running = false;
    uart_stop(hbid);
  }
  shared.uart_settings[hbid].baud = baud;
  shared.uart_settings[hbid].word_length = word_length;
}

void uart_stop_all() {
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    uart_apply(hbid, false, shared.uart_settings[hbid].baud, shared.uart_settings[hbid].word_length);
  }
  // DMA interrupts are disabled only after every UART has been stopped.
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    if (shared.board_uarts[hbid].dma_irq_enabled) {
      shared.board_uarts[hbid].dma_irq_enabled = false;
      hal::uart_dma_irq_disable(BOARDS[hbid].uart);
    }
  }
}

void reception_service() {
  const std::uint32_t now = hal::tick_ms();
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    Reception &rx = receptions[hbid];
    // exchange takes and clears the flag in one step, so an error raised later in this pass waits
    // for the next; the retry is due at once.
    if (rx.failed.exchange(false, std::memory_order_acquire)) {
      rx.retry = true;
      rx.retry_at = now;
    }
    // A receive error must not silence the board for the rest of the run; the restart also realigns the
    // cut of the responses.
    if (rx.retry && shared.board_uarts[hbid].uart_running && elapsed(now, rx.retry_at)) {
      start_reception(hbid);
    }
    report_dropped(hbid, now);
  }
}

void uart_reset() {
  // Back to the boot return size, with no pending retry and no drops reported.
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    Reception &rx = receptions[hbid];
    rx.copy = copy_rx_frame<BOOT_RETURN_SIZE>;
    rx.size = BOOT_RETURN_SIZE;
    rx.failed.store(false, std::memory_order_relaxed);
    rx.retry = false;
    rx.retry_at = 0;
    rx.dropped_reported = 0;
    rx.next_drop_report_at = 0;
  }
}

} // namespace portwright::core

namespace core = portwright::core;
namespace hal = portwright::hal;

// Half-complete delivers the first response, complete the second.
extern "C" void portwright_uart_rx_half_complete(std::uint32_t uart) { core::copy_response(uart, false); }

extern "C" void portwright_uart_rx_complete(std::uint32_t uart) { core::copy_response(uart, true); }

extern "C" void portwright_uart_error(std::uint32_t uart) {
  // Logs code and state; the board's failed flag makes reception_service restart its reception.
  const auto code = static_cast<unsigned long>(hal::uart_error_code(uart));
  const auto state = static_cast<unsigned long>(hal::uart_state(uart));
  const int hbid = core::board_of_uart(uart);
  if (hbid < 0) {
    core::log_err("else HAL_UART_ErrorCallback e: %lx, s: %lx\r\n", code, state);
    return;
  }
  core::log_err("%s HAL_UART_ErrorCallback e: %lx, s: %lx\r\n", core::BOARDS[hbid].uart_name, code, state);
  core::receptions[hbid].failed.store(true, std::memory_order_release);
}

extern "C" void portwright_uart_abort_complete(std::uint32_t uart) {
  core::log_info("HAL_UART_AbortCpltCallback e: %lx, s: %lx\r\n",
                 static_cast<unsigned long>(hal::uart_error_code(uart)),
                 static_cast<unsigned long>(hal::uart_state(uart)));
}
