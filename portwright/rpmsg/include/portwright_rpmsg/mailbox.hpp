#pragma once
// The mailbox glue under the rpmsg layer. Linux signals channel 1 (index 0) when it has read the firmware's
// messages and given their buffers back in vring 0, and channel 2 (index 1) when it has put new messages in
// vring 1. The receive interrupt only marks the channel; the main loop's poll does the work.

#include <cstdint>

#include "portwright_rpmsg/rpmsg.hpp"

namespace portwright::rpmsg {

// Marks set by the receive interrupt.
enum class MailboxMark : std::uint32_t {
  None = 0,
  NewMessage = 1,
  BufferFreed = 2,
};

// Activates the receive notifications of both channels. 0, or -1 when one was refused (logged).
int MAILBOX_Init();

// Processes the rings whose channel was marked since the last poll. 0 when something was processed, else -1.
int mailbox_poll(RpmsgDevice &device);

// Signals Linux on the channel of vring `id` (0 or 1), once Linux has taken the previous signal. 0, or -1 for
// another id (logged).
int mailbox_notify(void *priv, std::uint32_t id);

void mailbox_reset();

} // namespace portwright::rpmsg
