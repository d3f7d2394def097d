#pragma once
// The inter-processor mailbox between Linux and the firmware. Channels are named by index (0 is the first
// channel). Each channel holds one flag per direction: Linux sets the receive flag to signal the firmware and
// the firmware clears it when it has taken the signal; the firmware sets the transmit flag to signal Linux and
// Linux clears it when it has taken that one.

#include <cstdint>

#include "portwright_hal/status.hpp"

namespace portwright::hal {

inline constexpr std::uint32_t MAILBOX_CHANNELS = 6;

// Called from the mailbox's receive interrupt with the channel Linux signalled.
using MailboxCallback = void (*)(std::uint32_t channel);

// From now on `callback` runs whenever Linux signals `channel`; the channel's receive interrupt stays masked
// from then until mailbox_rx_ack.
[[nodiscard]] Status mailbox_activate_rx(std::uint32_t channel, MailboxCallback callback);

// Clears the channel's receive flag, so that Linux may signal it again.
void mailbox_rx_ack(std::uint32_t channel);

// Linux has not yet taken the firmware's last signal on this channel.
[[nodiscard]] bool mailbox_tx_occupied(std::uint32_t channel);

void mailbox_tx_signal(std::uint32_t channel);

} // namespace portwright::hal
