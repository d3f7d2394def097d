#include "portwright_rpmsg/mailbox.hpp"

#include <atomic>

#include "portwright_core/trace.hpp"
#include "portwright_hal/mailbox.hpp"
#include "portwright_hal/status.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::rpmsg {
namespace {

constexpr std::uint32_t CHANNEL_1 = 0;
constexpr std::uint32_t CHANNEL_2 = 1;
constexpr std::uint32_t VRING_COUNT = 2;

// Written by the receive interrupt, taken by the main loop.
constinit std::atomic<MailboxMark> marks[2] = {MailboxMark::None, MailboxMark::None};
static_assert(std::atomic<MailboxMark>::is_always_lock_free);

void channel_1_received(std::uint32_t channel) {
  marks[CHANNEL_1].store(MailboxMark::BufferFreed, std::memory_order_release);
  hal::mailbox_rx_ack(channel);
}

void channel_2_received(std::uint32_t channel) {
  marks[CHANNEL_2].store(MailboxMark::NewMessage, std::memory_order_release);
  hal::mailbox_rx_ack(channel);
}

// Taken before the ring is processed, so a signal that arrives meanwhile is kept for the next poll.
bool take_mark(std::uint32_t channel, MailboxMark mark) {
  return marks[channel].exchange(MailboxMark::None, std::memory_order_acquire) == mark;
}

} // namespace

int MAILBOX_Init() {
  if (hal::mailbox_activate_rx(CHANNEL_1, channel_1_received) != hal::Status::Ok) {
    core::log_err("%s: ch_1 RX fail\n", "MAILBOX_Init");
    return -1;
  }
  if (hal::mailbox_activate_rx(CHANNEL_2, channel_2_received) != hal::Status::Ok) {
    core::log_err("%s: ch_2 RX fail\n", "MAILBOX_Init");
    return -1;
  }
  return 0;
}

int mailbox_poll(RpmsgDevice &device) {
  bool processed = false;
  // The firmware takes vring 0's buffers when it sends; nothing waits for them to come back.
  if (take_mark(CHANNEL_1, MailboxMark::BufferFreed)) {
    processed = true;
  }
  if (take_mark(CHANNEL_2, MailboxMark::NewMessage)) {
    device.receive();
    processed = true;
  }
  return processed ? 0 : -1;
}

int mailbox_notify(void *, std::uint32_t id) {
  if (id >= VRING_COUNT) {
    core::log_err("invalid vring (%d)\r\n", static_cast<int>(id));
    return -1;
  }
  while (hal::mailbox_tx_occupied(id)) {
    hal::idle();
  }
  hal::mailbox_tx_signal(id);
  return 0;
}

void mailbox_reset() {
  for (std::atomic<MailboxMark> &mark : marks) {
    mark.store(MailboxMark::None, std::memory_order_relaxed);
  }
}

} // namespace portwright::rpmsg
