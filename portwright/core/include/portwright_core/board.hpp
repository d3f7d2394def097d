#pragma once
// The four board channels and what each is wired to. Everything that goes over the boards does so in hbid
// order 0, 1, 2, 3. Interrupts name their UART or timer by its base address.

#include <cstdint>

namespace portwright::core {

inline constexpr std::uint8_t BOARD_COUNT = 4;

struct BoardWiring {
  std::uint32_t uart;
  std::uint32_t gap_timer;
  const char *uart_name;      // in the DMA set-up and UART error logs
  const char *hal_uart_name;  // in the transmit error log
  const char *timer_name;     // in the boot-time timer start error
  const char *gap_timer_name; // in the timer start error after a transmission
};

inline constexpr BoardWiring BOARDS[BOARD_COUNT] = {
    {0x4000E000, 0x40004000, "USART2", "HAL_UART2", "TIM6", "TIM6"},
    {0x4000F000, 0x40005000, "USART3", "HAL_UART3", "TIM7", "TI7"},
    {0x44003000, 0x40007000, "USART6", "HAL_UART6", "TIM13", "TIM13"},
    {0x40011000, 0x40008000, "USART5", "HAL_UART5", "TIM14", "TIM14"},
};

// The board whose UART (or gap timer) has this base address, or -1.
[[nodiscard]] constexpr int board_of_uart(std::uint32_t uart) {
  for (int hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    if (BOARDS[hbid].uart == uart) {
      return hbid;
    }
  }
  return -1;
}

[[nodiscard]] constexpr int board_of_timer(std::uint32_t timer) {
  for (int hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    if (BOARDS[hbid].gap_timer == timer) {
      return hbid;
    }
  }
  return -1;
}

} // namespace portwright::core
