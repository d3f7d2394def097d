/*
 * Empties every board's local receive ring by setting both of its indices back to zero.
 */
#include "portwright_core/channel.hpp"

#include "portwright_core/shared_state.hpp"

namespace portwright::core {

void channels_clear_rx_rings() {
  for (BoardChannel &channel : shared.channels) {
    channel.rx_ring_wr.store(0, std::memory_order_relaxed);
    channel.rx_ring_rd.store(0, std::memory_order_release);
  }
}

} // namespace portwright::core
