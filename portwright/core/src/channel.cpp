#include "portwright_core/channel.hpp"

namespace portwright::core {

// constinit: nothing here may need code to run before main.
constinit BoardChannel channels[BOARD_COUNT];
bool started = false;

void channels_clear_rx_rings() {
  for (BoardChannel &channel : channels) {
    channel.rx_ring_wr.store(0, std::memory_order_relaxed);
    channel.rx_ring_rd.store(0, std::memory_order_release);
  }
}

void channels_reset() {
  for (BoardChannel &channel : channels) {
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
  started = false;
}

} // namespace portwright::core
