#pragma once
// What each board UART and gap timer is wired to on the chip: clocks, pins, DMA2 streams and their request
// numbers on the request multiplexer, interrupt numbers. Indexed by hbid.

#include <cstdint>

#include "gpio.hpp"
#include "portwright_core/board.hpp"
#include "rcc.hpp"

namespace portwright::cm4 {

struct UartWiring {
  std::uint32_t uart;
  rcc::Clock clock;
  std::uint32_t kernel_select;
  std::uint8_t port;
  std::uint8_t pins[2];
  std::uint8_t af;
  std::uint8_t rx_stream;
  std::uint8_t rx_request;
  std::uint8_t tx_stream;
  std::uint8_t tx_request;
  std::uint8_t irq;
  std::uint8_t rx_dma_irq;
  std::uint8_t tx_dma_irq;
};

inline constexpr UartWiring UART_WIRING[core::BOARD_COUNT] = {
    {core::BOARDS[0].uart,
     {rcc::Bus::Apb1, 14},
     rcc::UART24_KERNEL_SELECT,
     gpio::D,
     {5, 6},
     7,
     4,
     43,
     5,
     44,
     38,
     60,
     68},
    {core::BOARDS[1].uart,
     {rcc::Bus::Apb1, 15},
     rcc::UART35_KERNEL_SELECT,
     gpio::D,
     {9, 8},
     7,
     2,
     45,
     3,
     46,
     39,
     58,
     59},
    {core::BOARDS[2].uart,
     {rcc::Bus::Apb2, 13},
     rcc::UART6_KERNEL_SELECT,
     gpio::C,
     {7, 6},
     7,
     0,
     71,
     1,
     72,
     71,
     56,
     57},
    {core::BOARDS[3].uart,
     {rcc::Bus::Apb1, 17},
     rcc::UART35_KERNEL_SELECT,
     gpio::B,
     {13, 12},
     14,
     6,
     65,
     7,
     66,
     53,
     69,
     70},
};

struct TimerWiring {
  std::uint32_t timer;
  rcc::Clock clock;
  std::uint8_t irq;
  // TIM6 and TIM7 also have a master mode, set to reset.
  bool master_mode;
};

inline constexpr TimerWiring TIMER_WIRING[core::BOARD_COUNT] = {
    {core::BOARDS[0].gap_timer, {rcc::Bus::Apb1, 4}, 54, true},
    {core::BOARDS[1].gap_timer, {rcc::Bus::Apb1, 5}, 55, true},
    {core::BOARDS[2].gap_timer, {rcc::Bus::Apb1, 7}, 130, false},
    {core::BOARDS[3].gap_timer, {rcc::Bus::Apb1, 8}, 131, false},
};

inline constexpr std::uint8_t IPCC_RX1_IRQ = 103;
inline constexpr std::uint8_t IPCC_TX1_IRQ = 104;
inline constexpr std::uint8_t RCC_WAKEUP_IRQ = 145;

} // namespace portwright::cm4
