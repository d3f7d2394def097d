#pragma once
// The board UARTs: started and stopped with the settings Linux sends, and circular DMA reception of the
// chips' fixed-size responses into a double buffer, from which each response is copied into the board's
// local receive ring. Everything here but the interrupt callbacks runs in the main loop.

#include <cstdint>

#include "portwright_core/board.hpp"
#include "portwright_hal/uart.hpp"

namespace portwright::core {

struct UartSettings {
  std::uint32_t baud;
  hal::WordLength word_length;
  hal::DmaDataSize dma_mem_size;
  hal::DmaDataSize dma_periph_size;
  // Circular receive buffer: two responses.
  std::uint8_t rx_dma_buf[32];
};

inline constexpr UartSettings BOOT_UART_SETTINGS{
    2500000, hal::WordLength::Bits9, hal::DmaDataSize::HalfWord, hal::DmaDataSize::HalfWord, {}};
inline constexpr std::uint8_t BOOT_RETURN_SIZE = 10;

struct BoardUart {
  bool uart_running;    // set up, with reception started or due to be retried
  bool dma_irq_enabled; // both DMA stream interrupts enabled (by "start")
};

// (Re)starts the board's UART with these settings and starts reception; a running UART is stopped first and
// given 30 ms.
void uart_start(std::uint8_t hbid, std::uint32_t baud, hal::WordLength word_length);

// Waits for a transmission in progress to finish, then takes the UART down.
void uart_stop(std::uint8_t hbid);

// run_now: uart_start. Otherwise a running UART is stopped and the settings are only stored.
void uart_apply(std::uint8_t hbid, bool run_now, std::uint32_t baud, hal::WordLength word_length);

// Every board's UART off with its settings kept, then its DMA interrupts off.
void uart_stop_all();

// From the main loop: starts again any reception that a receive error ended or whose start was refused,
// and reports responses that a full local ring dropped.
void reception_service();

void uart_reset();

} // namespace portwright::core
