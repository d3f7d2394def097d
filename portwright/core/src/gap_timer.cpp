/*
 * At boot every board's gap timer is set up and started; its first update stops it again. When a
 * board's UART finishes a frame, the transmit-complete interrupt starts that board's gap timer.
 * The timer's update stops it and clears the board's tx_busy flag, which is what lets the main
 * loop send the next frame. Addresses that match no board are logged and ignored.
 */
#include "portwright_core/gap_timer.hpp"

#include <atomic>

#include "portwright_core/board.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/error_handler.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_hal/uart.hpp"

namespace portwright::core {
namespace {

// TIM7, TIM6, TIM13, TIM14.
constexpr std::uint8_t BOOT_ORDER[BOARD_COUNT] = {1, 0, 2, 3};

} // namespace

void gap_timers_start() {
  // Runs in BOOT_ORDER, not in hbid order.
  for (const std::uint8_t hbid : BOOT_ORDER) {
    const BoardWiring &board = BOARDS[hbid];
    // A failed set-up halts without a log line of its own; a failed start logs the timer's name
    // and then halts.
    if (hal::timer_init(board.gap_timer, GAP_TIMER) != hal::Status::Ok) {
      Error_Handler();
    }
    if (const hal::Status status = hal::timer_start_it(board.gap_timer); status != hal::Status::Ok) {
      log_err("HAL_TIM_Base_Start_IT %s error \r\n", board.timer_name);
      Error_Handler(status);
    }
  }
}

} // namespace portwright::core

namespace core = portwright::core;
namespace hal = portwright::hal;

extern "C" void portwright_uart_tx_complete(std::uint32_t uart) {
  // An address that is not a board UART leaves every timer alone.
  const int hbid = core::board_of_uart(uart);
  if (hbid < 0) {
    core::log_info("bad huart \r\n");
    return;
  }
  if (const hal::Status status = hal::timer_start_it(core::BOARDS[hbid].gap_timer); status != hal::Status::Ok) {
    core::log_err("main HAL_TIM_Base_Start_IT %s error \r\n", core::BOARDS[hbid].gap_timer_name);
    core::Error_Handler(status);
  }
}

extern "C" void portwright_timer_period_elapsed(std::uint32_t timer) {
  const int hbid = core::board_of_timer(timer);
  if (hbid < 0) {
    core::log_info("bad htim \r\n");
    return;
  }
  // Stopped in its own update, so each start gives exactly one period.
  if (const hal::Status status = hal::timer_stop_it(timer); status != hal::Status::Ok) {
    core::log_err("main HAL_TIM_Base_Stop error \r\n");
    core::Error_Handler(status);
  }
  // Cleared here and nowhere else in the code shown; the boot-time update does the same to a flag
  // that is already false.
  core::shared.channels[hbid].tx_busy.store(false, std::memory_order_release);
}
