#pragma once
// The board UARTs. A UART is named by the base address of its registers, which is also what its interrupt
// reports, so callbacks can tell the boards apart.
//
// Every port keeps this contract:
// - uart_init sets up the whole UART (and refuses a baud rate its kernel clock cannot make, by the core's
//   rule in uart_clock.hpp): its clocks, pins and both DMA streams (receive circular, transmit
//   one-shot, with the given data sizes and bufferable transfers), the frame `word_length` data bits, no
//   parity, 1 stop bit, transmitter and receiver on, no flow control, oversampling by 8, both FIFO thresholds
//   one eighth and FIFO mode off, and its interrupt. uart_deinit undoes all of it.
// - In 9-bit mode every UART word is two bytes in memory, little-endian, bit 8 the ninth data bit; counts
//   are in words.
// - A transmission runs by DMA. Once its last stop bit has left, the UART reads ready again and the port
//   calls portwright_uart_tx_complete.
// - Reception is circular DMA into the caller's buffer: portwright_uart_rx_half_complete once the first
//   words / 2 words have arrived, portwright_uart_rx_complete at the end, then it starts over at word 0.
//   Those two are delivered only while the UART's DMA interrupts are enabled.
// - A receive error (framing, noise, overrun) stops reception and calls portwright_uart_error; reception
//   stays off until uart_receive_dma_circular is called again.
// - uart_abort stops every transfer without waiting and calls portwright_uart_abort_complete when done.

#include <cstdint>

#include "portwright_hal/status.hpp"

namespace portwright::hal {

enum class WordLength : std::uint8_t {
  Bits8 = 8,
  Bits9 = 9,
};

enum class DmaDataSize : std::uint8_t {
  Byte = 1,
  HalfWord = 2,
};

struct UartConfig {
  std::uint32_t baud;
  WordLength word_length;
  DmaDataSize dma_mem_size;
  DmaDataSize dma_periph_size;
  std::uint32_t kernel_hz; // the UART's kernel clock, which the baud rate divides
};

// What the clock controller says of a UART's kernel clock: its group's kernel-clock selection register,
// the internal oscillator's configuration register (its divider) and whether the chip booted without
// Linux's clock set-up.
struct UartClockRegisters {
  std::uint32_t kernel_select;
  std::uint32_t hsi_config;
  bool engineering_boot;
};

[[nodiscard]] Status uart_init(std::uint32_t uart, const UartConfig &config);
[[nodiscard]] Status uart_deinit(std::uint32_t uart);
[[nodiscard]] Status uart_abort(std::uint32_t uart);

// Set up and no transmission in progress.
[[nodiscard]] bool uart_ready(std::uint32_t uart);

[[nodiscard]] UartClockRegisters uart_clock_registers(std::uint32_t uart);

// Sends `words` words from `data`, which must stay untouched until the transmission is complete.
[[nodiscard]] Status uart_transmit_dma(std::uint32_t uart, const void *data, std::uint16_t words);

[[nodiscard]] Status uart_receive_dma_circular(std::uint32_t uart, void *buffer, std::uint16_t words);

// The port's error code and state of the UART, for the log.
[[nodiscard]] std::uint32_t uart_error_code(std::uint32_t uart);
[[nodiscard]] std::uint32_t uart_state(std::uint32_t uart);

// Both DMA stream interrupts of the UART, at pre-emption priority 1, sub-priority 0.
void uart_dma_irq_enable(std::uint32_t uart);
void uart_dma_irq_disable(std::uint32_t uart);

} // namespace portwright::hal

// Implemented by the core; called by the port from interrupt context.
extern "C" {
void portwright_uart_rx_half_complete(std::uint32_t uart);
void portwright_uart_rx_complete(std::uint32_t uart);
void portwright_uart_tx_complete(std::uint32_t uart);
void portwright_uart_error(std::uint32_t uart);
void portwright_uart_abort_complete(std::uint32_t uart);
}
