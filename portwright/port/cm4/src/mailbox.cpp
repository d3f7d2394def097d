// The inter-processor mailbox (IPCC) at register level, seen from the co-processor: it receives in the
// Linux-to-co-processor flags and sends in its own (contract: portwright_hal/mailbox.hpp).

#include "portwright_hal/mailbox.hpp"

#include <atomic>
#include <initializer_list>

#include "handlers.hpp"
#include "nvic.hpp"
#include "portwright_hal/ipc.hpp"
#include "rcc.hpp"
#include "registers.hpp"
#include "wiring.hpp"

namespace portwright::cm4 {
namespace {

constexpr std::uint32_t IPCC = 0x4C001000;
constexpr std::uint32_t FROM_LINUX_FLAGS = IPCC + 0x0C;
constexpr std::uint32_t CR = IPCC + 0x10;
constexpr std::uint32_t MR = IPCC + 0x14;
constexpr std::uint32_t SCR = IPCC + 0x18;
constexpr std::uint32_t TO_LINUX_FLAGS = IPCC + 0x1C;

constexpr std::uint32_t CR_RX_OCCUPIED_IE = 1U << 0;
constexpr std::uint32_t CR_TX_FREE_IE = 1U << 16;
constexpr std::uint32_t ALL_CHANNELS = (1U << hal::MAILBOX_CHANNELS) - 1;
constexpr unsigned TX_SHIFT = 16;

constinit std::atomic<hal::MailboxCallback> callbacks[hal::MAILBOX_CHANNELS] = {};

void receive_interrupt() {
  const std::uint32_t pending = read(FROM_LINUX_FLAGS) & ~read(MR) & ALL_CHANNELS;
  for (std::uint32_t channel = 0; channel < hal::MAILBOX_CHANNELS; ++channel) {
    if ((pending & (1U << channel)) == 0) {
      continue;
    }
    // Masked until the callback's owner acknowledges.
    modify(MR, 0, 1U << channel);
    if (const hal::MailboxCallback callback = callbacks[channel].load(std::memory_order_acquire); callback != nullptr) {
      callback(channel);
    }
  }
}

// No transmit-free interrupt is ever unmasked; one that fires anyway is masked again.
void transmit_interrupt() {
  const std::uint32_t free = ~read(TO_LINUX_FLAGS) & ~(read(MR) >> TX_SHIFT) & ALL_CHANNELS;
  modify(MR, 0, free << TX_SHIFT);
}

} // namespace
} // namespace portwright::cm4

namespace portwright::hal {

Status ipc_init() {
  cm4::rcc::enable(cm4::rcc::HSEM);
  cm4::rcc::enable(cm4::rcc::IPCC);
  // Every channel masked and every signal Linux left from an earlier run cleared, then interrupts on.
  cm4::write(cm4::CR, 0);
  cm4::write(cm4::MR, cm4::ALL_CHANNELS | cm4::ALL_CHANNELS << cm4::TX_SHIFT);
  cm4::write(cm4::SCR, cm4::ALL_CHANNELS);
  cm4::write(cm4::CR, cm4::CR_RX_OCCUPIED_IE | cm4::CR_TX_FREE_IE);
  for (const std::uint8_t irq : {cm4::IPCC_RX1_IRQ, cm4::IPCC_TX1_IRQ}) {
    cm4::nvic::set_priority(irq, 1);
    cm4::nvic::enable(irq);
  }
  return Status::Ok;
}

Status mailbox_activate_rx(std::uint32_t channel, MailboxCallback callback) {
  if (channel >= MAILBOX_CHANNELS || callback == nullptr) {
    return Status::Error;
  }
  cm4::callbacks[channel].store(callback, std::memory_order_release);
  cm4::modify(cm4::MR, 1U << channel, 0);
  return Status::Ok;
}

void mailbox_rx_ack(std::uint32_t channel) {
  if (channel >= MAILBOX_CHANNELS) {
    return;
  }
  cm4::write(cm4::SCR, 1U << channel);
  cm4::modify(cm4::MR, 1U << channel, 0);
}

bool mailbox_tx_occupied(std::uint32_t channel) {
  return channel < MAILBOX_CHANNELS && (cm4::read(cm4::TO_LINUX_FLAGS) & (1U << channel)) != 0;
}

void mailbox_tx_signal(std::uint32_t channel) {
  if (channel < MAILBOX_CHANNELS) {
    cm4::write(cm4::SCR, 1U << (channel + cm4::TX_SHIFT));
  }
}

} // namespace portwright::hal

extern "C" {
void ipcc_rx1_irq() { portwright::cm4::receive_interrupt(); }
void ipcc_tx1_irq() { portwright::cm4::transmit_interrupt(); }
}
