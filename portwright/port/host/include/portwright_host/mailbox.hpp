#pragma once
// Linux's side of the inter-processor mailbox on the host (see portwright_hal/mailbox.hpp). Any thread may
// use it; each call holds the CPU, and the firmware's receive callback runs inside mailbox_signal as in the
// mailbox's receive interrupt.

#include <cstdint>

namespace portwright::host {

// Linux signals the firmware on `channel`. The firmware's callback runs now if it activated the channel and
// has acknowledged the previous signal; otherwise the signal waits in the channel's flag. False when the
// channel does not exist.
bool mailbox_signal(std::uint32_t channel);

// Linux takes the firmware's signal on `channel`, which frees the channel for the next one. False when the
// firmware had not signalled.
bool mailbox_take(std::uint32_t channel);

// The firmware activated the channel's receive notification.
[[nodiscard]] bool mailbox_rx_active(std::uint32_t channel);

} // namespace portwright::host
