#pragma once
// The kernel clock of each board UART, as Linux's clock set-up leaves it, and the one baud-rate rule of both
// ports. The clock controller's selection of a UART group picks one of five sources; only the internal
// oscillator (64 MHz, divided by 1, 2, 4 or 8) has a rate the firmware can know. For any other source it
// assumes 64 MHz and says so at start, so that a chain silent at a wrong rate can be told from a dead one.
// In engineering boot the firmware selects the APB clock itself, which then runs at the undivided 64 MHz.

#include <cstdint>

#include "portwright_core/board.hpp"
#include "portwright_hal/uart.hpp"

namespace portwright::core {

inline constexpr std::uint32_t HSI_HZ = 64000000;

enum class KernelSource : std::uint8_t { Apb, Pll4Q, Hsi, Csi, Hse, Unknown };

struct KernelClock {
  KernelSource source;
  std::uint32_t hz; // the rate in use: known, or assumed
  bool known;
};

// From the raw registers of a UART's group (hal::uart_clock_registers).
[[nodiscard]] KernelClock kernel_clock(const hal::UartClockRegisters &registers);

// "apb", "pll4_q", "hsi", "csi", "hse", "unknown"
[[nodiscard]] const char *source_name(KernelSource source);

// USARTDIV at oversampling by 8, rounded to the nearest.
[[nodiscard]] std::uint32_t usart_div(std::uint32_t kernel_hz, std::uint32_t baud);

// Whether a UART on this kernel clock can make `baud`: a divider of at least 16 that fits 16 bits.
[[nodiscard]] bool baud_supported(std::uint32_t kernel_hz, std::uint32_t baud);

// At start: reads every board's kernel clock into SharedState::uart_kernel_hz (HSI_HZ until then), logs it at INFO, and
// an unknown source at ERR once.
void read_uart_clocks();

} // namespace portwright::core
