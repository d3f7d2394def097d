#include "portwright_host/mailbox.hpp"

#include <array>

#include "internal.hpp"
#include "portwright_hal/mailbox.hpp"
#include "portwright_host/cpu.hpp"
#include "portwright_host/events.hpp"

namespace portwright::host {
namespace {

struct Channel {
  hal::MailboxCallback callback = nullptr;
  bool rx_flag = false;   // set by Linux, cleared by the firmware
  bool rx_masked = false; // from the callback until the firmware's acknowledgement
  bool tx_flag = false;   // set by the firmware, cleared by Linux
};

// Guarded by the CPU.
std::array<Channel, hal::MAILBOX_CHANNELS> channels;

// The receive interrupt: runs the callback of a raised, active and unmasked channel.
void interrupt(std::uint32_t channel) {
  Channel &state = channels[channel];
  if (!state.rx_flag || state.callback == nullptr || state.rx_masked) {
    return;
  }
  state.rx_masked = true;
  state.callback(channel);
}

} // namespace

void reset_mailbox() {
  const CpuGuard cpu;
  channels = {};
}

bool mailbox_signal(std::uint32_t channel) {
  if (channel >= hal::MAILBOX_CHANNELS) {
    return false;
  }
  const CpuGuard cpu;
  channels[channel].rx_flag = true;
  interrupt(channel);
  signal_event(Side::Loop);
  return true;
}

bool mailbox_take(std::uint32_t channel) {
  if (channel >= hal::MAILBOX_CHANNELS) {
    return false;
  }
  const CpuGuard cpu;
  const bool was = channels[channel].tx_flag;
  channels[channel].tx_flag = false;
  return was;
}

bool mailbox_rx_active(std::uint32_t channel) {
  const CpuGuard cpu;
  return channel < hal::MAILBOX_CHANNELS && channels[channel].callback != nullptr;
}

} // namespace portwright::host

namespace portwright::hal {

using host::CpuGuard;

Status mailbox_activate_rx(std::uint32_t channel, MailboxCallback callback) {
  const CpuGuard cpu;
  if (const Status refused = host::take_refusal(host::Op::MailboxActivate); refused != Status::Ok) {
    return refused;
  }
  if (channel >= MAILBOX_CHANNELS || callback == nullptr) {
    return Status::Error;
  }
  host::channels[channel].callback = callback;
  host::channels[channel].rx_masked = false;
  // A signal that came before the activation is delivered now, as the unmasked interrupt would be.
  host::interrupt(channel);
  return Status::Ok;
}

void mailbox_rx_ack(std::uint32_t channel) {
  const CpuGuard cpu;
  if (channel < MAILBOX_CHANNELS) {
    host::channels[channel].rx_flag = false;
    host::channels[channel].rx_masked = false;
  }
}

bool mailbox_tx_occupied(std::uint32_t channel) {
  const CpuGuard cpu;
  return channel < MAILBOX_CHANNELS && host::channels[channel].tx_flag;
}

void mailbox_tx_signal(std::uint32_t channel) {
  const CpuGuard cpu;
  if (channel < MAILBOX_CHANNELS) {
    host::channels[channel].tx_flag = true;
  }
}

} // namespace portwright::hal
