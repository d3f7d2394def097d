// The board UARTs at register level, with their DMA streams and interrupts (contract: portwright_hal/uart.hpp).

#include "portwright_hal/uart.hpp"

#include <atomic>
#include <initializer_list>

#include "dma.hpp"
#include "gpio.hpp"
#include "handlers.hpp"
#include "nvic.hpp"
#include "portwright_core/board.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart_clock.hpp"
#include "rcc.hpp"
#include "registers.hpp"
#include "wiring.hpp"

namespace portwright::cm4 {
namespace {

constexpr std::uint32_t CR1 = 0x00;
constexpr std::uint32_t CR2 = 0x04;
constexpr std::uint32_t CR3 = 0x08;
constexpr std::uint32_t BRR = 0x0C;
constexpr std::uint32_t ISR = 0x1C;
constexpr std::uint32_t ICR = 0x20;
constexpr std::uint32_t RDR = 0x24;
constexpr std::uint32_t TDR = 0x28;
constexpr std::uint32_t PRESC = 0x2C;

constexpr std::uint32_t CR1_UE = 1U << 0;
constexpr std::uint32_t CR1_RE = 1U << 2;
constexpr std::uint32_t CR1_TE = 1U << 3;
constexpr std::uint32_t CR1_TCIE = 1U << 6;
constexpr std::uint32_t CR1_M0 = 1U << 12;
constexpr std::uint32_t CR1_OVER8 = 1U << 15;
constexpr std::uint32_t CR3_EIE = 1U << 0;
constexpr std::uint32_t CR3_DMAR = 1U << 6;
constexpr std::uint32_t CR3_DMAT = 1U << 7;
constexpr std::uint32_t ISR_PE = 1U << 0;
constexpr std::uint32_t ISR_FE = 1U << 1;
constexpr std::uint32_t ISR_NE = 1U << 2;
constexpr std::uint32_t ISR_ORE = 1U << 3;
constexpr std::uint32_t ISR_TC = 1U << 6;
constexpr std::uint32_t ISR_TEACK = 1U << 21;
constexpr std::uint32_t ISR_REACK = 1U << 22;
constexpr std::uint32_t RECEIVE_ERRORS = ISR_PE | ISR_FE | ISR_NE | ISR_ORE;
// Upper bound of reads while waiting for the acknowledge flags.
constexpr std::uint32_t ENABLE_SPINS = 100000;

// States and error bits as the log prints them.
constexpr std::uint32_t STATE_RESET = 0x00;
// uart_state ORs the two states: both ready gives 0x20, transmitting while receiving gives 0x21 |
// 0x22 = 0x23.
constexpr std::uint32_t STATE_READY = 0x20;
constexpr std::uint32_t STATE_BUSY_TX = 0x21;
constexpr std::uint32_t STATE_BUSY_RX = 0x22;
// Accumulated by fetch_or until uart_init, uart_abort or uart_deinit zeroes them.
constexpr std::uint32_t ERROR_PE = 0x01;
constexpr std::uint32_t ERROR_NE = 0x02;
constexpr std::uint32_t ERROR_FE = 0x04;
constexpr std::uint32_t ERROR_ORE = 0x08;
constexpr std::uint32_t ERROR_DMA = 0x10;

// Shared between the main loop and the interrupts of the UART and its streams.
struct UartState {
  // tx_state goes to BUSY_TX in uart_transmit_dma and back to READY in an interrupt; the release
  // stores pair with the acquire loads of uart_ready and the start calls.
  std::atomic<std::uint32_t> tx_state{STATE_RESET};
  std::atomic<std::uint32_t> rx_state{STATE_RESET};
  std::atomic<std::uint32_t> error_code{0};
};

// One per board index, the same index as UART_WIRING.
constinit UartState states[core::BOARD_COUNT];

int board_of(std::uint32_t uart) { return core::board_of_uart(uart); }

// Any value other than HalfWord maps to bytes.
dma::Size dma_size(hal::DmaDataSize size) {
  return size == hal::DmaDataSize::HalfWord ? dma::Size::HalfWord : dma::Size::Byte;
}

// Every bit of `bits` must be set; false after ENABLE_SPINS reads.
bool wait_for(std::uint32_t addr, std::uint32_t bits) {
  for (std::uint32_t spins = 0; (read(addr) & bits) != bits; ++spins) {
    if (spins == ENABLE_SPINS) {
      return false;
    }
  }
  return true;
}

// The UART's DMA requests and error interrupt go off before the stream is stopped, then rx_state
// returns to READY so uart_receive_dma_circular can start again.
void end_reception(const UartWiring &wiring, UartState &state) {
  modify(wiring.uart + CR3, CR3_DMAR | CR3_EIE, 0);
  (void)dma::stop(wiring.rx_stream);
  state.rx_state.store(STATE_READY, std::memory_order_release);
}

// Entered for receive errors and transmission complete; each is acted on only while its enable is
// set.
void uart_interrupt(int hbid) {
  const UartWiring &wiring = UART_WIRING[hbid];
  UartState &state = states[hbid];
  const std::uint32_t isr = read(wiring.uart + ISR);
  const std::uint32_t errors = isr & RECEIVE_ERRORS;
  // EIE is set only while a circular reception runs, so errors at other times are neither cleared
  // nor reported here.
  if (errors != 0 && (read(wiring.uart + CR3) & CR3_EIE) != 0) {
    write(wiring.uart + ICR, errors);
    // The log bits differ from the flag bits: a framing error (ISR 0x02) records 0x04, noise
    // (0x04) records 0x02.
    std::uint32_t code = 0;
    code |= (errors & ISR_PE) != 0 ? ERROR_PE : 0;
    code |= (errors & ISR_NE) != 0 ? ERROR_NE : 0;
    code |= (errors & ISR_FE) != 0 ? ERROR_FE : 0;
    code |= (errors & ISR_ORE) != 0 ? ERROR_ORE : 0;
    state.error_code.fetch_or(code, std::memory_order_relaxed);
    // With DMA reception every receive error ends the reception.
    end_reception(wiring, state);
    portwright_uart_error(wiring.uart);
  }
  // TCIE is set by tx_stream_interrupt only after the last word went to the UART, and cleared
  // here, so the callback runs once per transmission.
  if ((isr & ISR_TC) != 0 && (read(wiring.uart + CR1) & CR1_TCIE) != 0) {
    modify(wiring.uart + CR1, CR1_TCIE, 0);
    state.tx_state.store(STATE_READY, std::memory_order_release);
    portwright_uart_tx_complete(wiring.uart);
  }
}

// The flags read are exactly the ones cleared. A transfer error wins over a half or complete seen
// at the same time; half and complete seen together are both reported, half first.
void rx_stream_interrupt(int hbid) {
  const UartWiring &wiring = UART_WIRING[hbid];
  const std::uint32_t flags = dma::flags(wiring.rx_stream);
  dma::clear_flags(wiring.rx_stream, flags);
  if ((flags & dma::TRANSFER_ERROR) != 0) {
    states[hbid].error_code.fetch_or(ERROR_DMA, std::memory_order_relaxed);
    end_reception(wiring, states[hbid]);
    portwright_uart_error(wiring.uart);
    return;
  }
  if ((flags & dma::HALF_TRANSFER) != 0) {
    portwright_uart_rx_half_complete(wiring.uart);
  }
  if ((flags & dma::TRANSFER_COMPLETE) != 0) {
    portwright_uart_rx_complete(wiring.uart);
  }
}

// A transfer error ends the transmission at once with tx_complete, without waiting for the UART.
void tx_stream_interrupt(int hbid) {
  const UartWiring &wiring = UART_WIRING[hbid];
  const std::uint32_t flags = dma::flags(wiring.tx_stream);
  dma::clear_flags(wiring.tx_stream, flags);
  if ((flags & dma::TRANSFER_ERROR) != 0) {
    modify(wiring.uart + CR3, CR3_DMAT, 0);
    states[hbid].error_code.fetch_or(ERROR_DMA, std::memory_order_relaxed);
    core::log_err("%s transmit DMA error \r\n", core::BOARDS[hbid].uart_name);
    // The frame is lost; the gap still follows, so the board's next frame is not held up.
    states[hbid].tx_state.store(STATE_READY, std::memory_order_release);
    portwright_uart_tx_complete(wiring.uart);
    return;
  }
  if ((flags & dma::TRANSFER_COMPLETE) != 0) {
    // The last word is in the UART; its end is the UART's transmission-complete interrupt.
    modify(wiring.uart + CR3, CR3_DMAT, 0);
    modify(wiring.uart + CR1, 0, CR1_TCIE);
  }
}

} // namespace
} // namespace portwright::cm4

namespace portwright::hal {

using cm4::read;
using cm4::UART_WIRING;
using cm4::write;

// An unknown UART reads as all zeros.
UartClockRegisters uart_clock_registers(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return {0, 0, false};
  }
  return {read(UART_WIRING[hbid].kernel_select), read(cm4::rcc::HSI_CONFIG), cm4::rcc::engineering_boot()};
}

Status uart_init(std::uint32_t uart, const UartConfig &config) {
  const int hbid = cm4::board_of(uart);
  // The baud rate is checked before any clock, pin or stream is touched.
  if (hbid < 0 || !core::baud_supported(config.kernel_hz, config.baud)) {
    return Status::Error;
  }
  const cm4::UartWiring &wiring = UART_WIRING[hbid];
  // In an engineering boot the low three bits of the kernel selection are cleared, which picks
  // source 0, the group's APB clock.
  if (cm4::rcc::engineering_boot()) {
    cm4::modify(wiring.kernel_select, 0x7, 0);
  }
  cm4::rcc::enable(wiring.clock);
  cm4::rcc::enable(cm4::rcc::gpio(wiring.port));
  for (const std::uint8_t pin : wiring.pins) {
    cm4::gpio::set_alternate(wiring.port, pin, wiring.af);
  }

  const cm4::dma::Size size = cm4::dma_size(config.dma_mem_size);
  // Receive: peripheral to memory, circular, priority 3, direct mode. Transmit: memory to
  // peripheral, one-shot, priority 1, FIFO. Both use the memory data size.
  cm4::dma::configure(wiring.rx_stream, wiring.rx_request, {false, true, size, 3, false});
  cm4::dma::configure(wiring.tx_stream, wiring.tx_request, {true, false, size, 1, true});

  // The UART is disabled before its configuration registers are rewritten.
  write(uart + cm4::CR1, 0);
  write(uart + cm4::CR2, 0);
  // FIFO thresholds one eighth, FIFO mode off.
  write(uart + cm4::CR3, 0);
  write(uart + cm4::PRESC, 0);
  const std::uint32_t div = core::usart_div(config.kernel_hz, config.baud);
  // With oversampling by 8 the low nibble is shifted right by one; div 0x1A5 is written as 0x1A0 |
  // 0x2 = 0x1A2.
  write(uart + cm4::BRR, (div & 0xFFF0U) | ((div & 0xFU) >> 1));
  const std::uint32_t word = config.word_length == WordLength::Bits9 ? cm4::CR1_M0 : 0;
  write(uart + cm4::CR1, word | cm4::CR1_OVER8 | cm4::CR1_TE | cm4::CR1_RE | cm4::CR1_UE);
  // On a timeout the UART stays enabled but its states are not set, so a never-initialised UART
  // keeps refusing transfers.
  if (!cm4::wait_for(uart + cm4::ISR, cm4::ISR_TEACK | cm4::ISR_REACK)) {
    return Status::Timeout;
  }

  cm4::UartState &state = cm4::states[hbid];
  state.error_code.store(0, std::memory_order_relaxed);
  state.rx_state.store(cm4::STATE_READY, std::memory_order_relaxed);
  // tx_state is stored last with release, so a reader that sees READY also sees the cleared error
  // code and receive state.
  state.tx_state.store(cm4::STATE_READY, std::memory_order_release);
  // The UART interrupt is enabled only once the state is ready.
  cm4::nvic::set_priority(wiring.irq, 1);
  cm4::nvic::enable(wiring.irq);
  return Status::Ok;
}

Status uart_deinit(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return Status::Error;
  }
  const cm4::UartWiring &wiring = UART_WIRING[hbid];
  // The UART interrupt is disabled first, so no handler runs against half-torn-down registers.
  cm4::nvic::disable(wiring.irq);
  write(uart + cm4::CR1, 0);
  write(uart + cm4::CR2, 0);
  write(uart + cm4::CR3, 0);
  const bool stopped = cm4::dma::deinit(wiring.rx_stream) && cm4::dma::deinit(wiring.tx_stream);
  cm4::rcc::disable(wiring.clock);
  for (const std::uint8_t pin : wiring.pins) {
    cm4::gpio::reset_pin(wiring.port, pin);
  }
  cm4::UartState &state = cm4::states[hbid];
  state.tx_state.store(cm4::STATE_RESET, std::memory_order_relaxed);
  state.rx_state.store(cm4::STATE_RESET, std::memory_order_relaxed);
  state.error_code.store(0, std::memory_order_relaxed);
  return stopped ? Status::Ok : Status::Error;
}

Status uart_abort(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return Status::Error;
  }
  const cm4::UartWiring &wiring = UART_WIRING[hbid];
  // Every UART interrupt source and DMA request is off before the streams are stopped.
  cm4::modify(uart + cm4::CR1, cm4::CR1_TCIE, 0);
  cm4::modify(uart + cm4::CR3, cm4::CR3_EIE | cm4::CR3_DMAR | cm4::CR3_DMAT, 0);
  const bool stopped = cm4::dma::stop(wiring.rx_stream) && cm4::dma::stop(wiring.tx_stream);
  // Leftover receive errors and transmission complete are cleared so the next transfer starts
  // clean.
  write(uart + cm4::ICR, cm4::RECEIVE_ERRORS | cm4::ISR_TC);
  cm4::UartState &state = cm4::states[hbid];
  state.error_code.store(0, std::memory_order_relaxed);
  state.rx_state.store(cm4::STATE_READY, std::memory_order_relaxed);
  // Both states return to READY even when a stream did not stop; abort_complete is called only
  // when both stopped.
  state.tx_state.store(cm4::STATE_READY, std::memory_order_release);
  if (!stopped) {
    return Status::Error;
  }
  portwright_uart_abort_complete(uart);
  return Status::Ok;
}

bool uart_ready(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  // An unknown or uninitialised UART reads as not ready.
  return hbid >= 0 && cm4::states[hbid].tx_state.load(std::memory_order_acquire) == cm4::STATE_READY;
}

Status uart_transmit_dma(std::uint32_t uart, const void *data, std::uint16_t words) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0 || words == 0) {
    return Status::Error;
  }
  cm4::UartState &state = cm4::states[hbid];
  const std::uint32_t tx_state = state.tx_state.load(std::memory_order_acquire);
  if (tx_state != cm4::STATE_READY) {
    // Never initialised gives Error; a transfer in progress gives Busy.
    return tx_state == cm4::STATE_RESET ? Status::Error : Status::Busy;
  }
  state.tx_state.store(cm4::STATE_BUSY_TX, std::memory_order_relaxed);
  const cm4::UartWiring &wiring = UART_WIRING[hbid];
  // Transmission complete is cleared before the stream starts, so the later interrupt belongs to
  // this frame.
  write(uart + cm4::ICR, cm4::ISR_TC);
  cm4::dma::start(wiring.tx_stream, uart + cm4::TDR, data, words,
                  cm4::dma::TRANSFER_COMPLETE | cm4::dma::TRANSFER_ERROR);
  // The stream runs before the UART's requests are enabled; no half-transfer interrupt is asked
  // for.
  cm4::modify(uart + cm4::CR3, 0, cm4::CR3_DMAT);
  return Status::Ok;
}

Status uart_receive_dma_circular(std::uint32_t uart, void *buffer, std::uint16_t words) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0 || words == 0) {
    return Status::Error;
  }
  cm4::UartState &state = cm4::states[hbid];
  const std::uint32_t rx_state = state.rx_state.load(std::memory_order_acquire);
  if (rx_state != cm4::STATE_READY) {
    return rx_state == cm4::STATE_RESET ? Status::Error : Status::Busy;
  }
  state.rx_state.store(cm4::STATE_BUSY_RX, std::memory_order_relaxed);
  const cm4::UartWiring &wiring = UART_WIRING[hbid];
  // Old error flags are cleared so one left from earlier does not end the new reception at once.
  write(uart + cm4::ICR, cm4::RECEIVE_ERRORS);
  cm4::dma::start(wiring.rx_stream, uart + cm4::RDR, buffer, words,
                  cm4::dma::HALF_TRANSFER | cm4::dma::TRANSFER_COMPLETE | cm4::dma::TRANSFER_ERROR);
  // Error interrupt and DMA requests on last, after the stream is armed.
  cm4::modify(uart + cm4::CR3, 0, cm4::CR3_EIE | cm4::CR3_DMAR);
  return Status::Ok;
}

std::uint32_t uart_error_code(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  // An unknown UART reads as no error.
  return hbid < 0 ? 0 : cm4::states[hbid].error_code.load(std::memory_order_relaxed);
}

std::uint32_t uart_state(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return cm4::STATE_RESET;
  }
  return cm4::states[hbid].tx_state.load(std::memory_order_relaxed) |
         cm4::states[hbid].rx_state.load(std::memory_order_relaxed);
}

void uart_dma_irq_enable(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return;
  }
  // Both stream interrupts at pre-emption 1, the same as the UART's.
  for (const std::uint8_t irq : {UART_WIRING[hbid].rx_dma_irq, UART_WIRING[hbid].tx_dma_irq}) {
    cm4::nvic::set_priority(irq, 1);
    cm4::nvic::enable(irq);
  }
}

void uart_dma_irq_disable(std::uint32_t uart) {
  const int hbid = cm4::board_of(uart);
  if (hbid < 0) {
    return;
  }
  cm4::nvic::disable(UART_WIRING[hbid].rx_dma_irq);
  cm4::nvic::disable(UART_WIRING[hbid].tx_dma_irq);
}

} // namespace portwright::hal

extern "C" {
// Fixed board indices: USART2 0, USART3 1, USART6 2, UART5 3.
void usart2_irq() { portwright::cm4::uart_interrupt(0); }
void usart3_irq() { portwright::cm4::uart_interrupt(1); }
void usart6_irq() { portwright::cm4::uart_interrupt(2); }
void uart5_irq() { portwright::cm4::uart_interrupt(3); }
// Streams pair up per board: 0/1 board 2, 2/3 board 1, 4/5 board 0, 6/7 board 3; the rx_stream and
// tx_stream of UART_WIRING must match.
void dma2_stream0_irq() { portwright::cm4::rx_stream_interrupt(2); }
void dma2_stream1_irq() { portwright::cm4::tx_stream_interrupt(2); }
void dma2_stream2_irq() { portwright::cm4::rx_stream_interrupt(1); }
void dma2_stream3_irq() { portwright::cm4::tx_stream_interrupt(1); }
void dma2_stream4_irq() { portwright::cm4::rx_stream_interrupt(0); }
void dma2_stream5_irq() { portwright::cm4::tx_stream_interrupt(0); }
void dma2_stream6_irq() { portwright::cm4::rx_stream_interrupt(3); }
void dma2_stream7_irq() { portwright::cm4::tx_stream_interrupt(3); }
}
