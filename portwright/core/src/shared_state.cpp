/*
 * Holds the one state block shared by the firmware's parts, zero-initialised at compile time, and
 * puts it back to boot values.
 */
#include "portwright_core/shared_state.hpp"

#include "portwright_core/uart_clock.hpp"

namespace portwright::core {

// constinit: nothing here may need code to run before main.
constinit SharedState shared{};

// Every board returns to the boot UART settings and the HSI kernel rate, with its receive ring and
// staging slot zeroed and its flags cleared; all SDB buffers are forgotten and started is cleared.
void shared_state_reset() {
  for (std::uint8_t hbid = 0; hbid < BOARD_COUNT; ++hbid) {
    shared.uart_settings[hbid] = BOOT_UART_SETTINGS;
    shared.board_uarts[hbid] = {};
    shared.uart_kernel_hz[hbid] = HSI_HZ;
    BoardChannel &channel = shared.channels[hbid];
    for (auto &record : channel.rx_ring) {
      for (std::uint8_t &byte : record) {
        byte = 0;
      }
    }
    for (std::uint8_t &byte : channel.tx_stage.slot) {
      byte = 0;
    }
    channel.rx_dropped.store(0, std::memory_order_relaxed);
    channel.tx_busy.store(false, std::memory_order_relaxed);
    channel.rx_full = false;
  }
  channels_clear_rx_rings();
  shared.return_size = BOOT_RETURN_SIZE;
  shared.started = false;
  for (SdbBuffer &buffer : shared.sdb_buffers) {
    buffer = {};
  }
}

} // namespace portwright::core
