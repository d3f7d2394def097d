/*
 * Plays Linux's side of the rpmsg link over a zero-filled copy of the shared memory that the host
 * port maps at SHM_ADDR. The constructor picks the rpmsg link, writes both vring addresses into
 * the firmware's resource table and marks every transmit descriptor free. It also installs on_idle
 * as the host idle hook: each spin wait of the firmware polls the mailbox, and after ready_after_
 * turns probe() lays out both rings and sets the device status. receive() drains vring 0 and
 * offers its buffers again. send() and offer_raw() publish descriptors in vring 1, and reclaim()
 * returns the used ones to free_tx_.
 */
#include "linux_master.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "portwright_host/ipc.hpp"
#include "portwright_host/mailbox.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"
#include "portwright_rpmsg/rpmsg.hpp"
#include "portwright_rpmsg/virtqueue.hpp"

namespace portwright::test {
namespace {

// The avail ring directly follows the descriptor table of NUM 16-byte descriptors, so it starts at
// 16 * 16 = 256.
constexpr std::uint32_t AVAIL_AT = 16 * LinuxMaster::NUM;
constexpr std::uint32_t USED_AT = rpmsg::vring_used_offset(LinuxMaster::NUM, rpmsg::VRING_ALIGN);
// Marks a buffer the device writes; vring 0's buffers are the ones the firmware fills.
constexpr std::uint16_t DESC_F_WRITE = 2;
constexpr std::uint8_t STATUS_ACKNOWLEDGE = 1;
constexpr std::uint8_t STATUS_DRIVER = 2;
constexpr std::uint8_t STATUS_FEATURES_OK = 8;

// Treats a 16-bit ring field as atomic, so index stores here and the firmware's loads are ordered;
// the field must be 2-byte aligned.
std::atomic_ref<std::uint16_t> word16(std::uint8_t *at) {
  return std::atomic_ref(*reinterpret_cast<std::uint16_t *>(at));
}

// Descriptor layout: 64-bit address, 32-bit length, 16-bit flags, then a 16-bit next field set to
// 0, since no chains are built. Fields are copied in host byte order.
void write_desc(std::uint8_t *ring, std::uint16_t head, std::uint64_t addr, std::uint32_t len, std::uint16_t flags) {
  std::uint8_t *desc = ring + 16 * head;
  std::memcpy(desc, &addr, 8);
  std::memcpy(desc + 8, &len, 4);
  std::memcpy(desc + 12, &flags, 2);
  std::memset(desc + 14, 0, 2);
}

// The entry is stored first and the incremented index published with release, so a reader that
// acquires the index also sees the entry. The counter wraps as uint16, and because NUM divides
// 65536 the slot stays consistent across the wrap: avail 17 goes to slot 1.
void offer(std::uint8_t *ring, std::uint16_t &avail, std::uint16_t head) {
  word16(ring + AVAIL_AT + 4 + 2 * (avail % LinuxMaster::NUM)).store(head, std::memory_order_relaxed);
  ++avail;
  word16(ring + AVAIL_AT + 2).store(avail, std::memory_order_release);
}

// Acquire pairs with the firmware's release of the used index, so every entry below that index is
// visible.
std::uint16_t used_idx(std::uint8_t *ring) { return word16(ring + USED_AT + 2).load(std::memory_order_acquire); }

// Each used element is 8 bytes, id then length, after the ring's 4-byte flags and index header.
void used_entry(std::uint8_t *ring, std::uint16_t index, std::uint32_t &id, std::uint32_t &len) {
  const std::uint8_t *elem = ring + USED_AT + 4 + 8 * (index % LinuxMaster::NUM);
  std::memcpy(&id, elem, 4);
  std::memcpy(&len, elem + 4, 4);
}

} // namespace

// The vring addresses are set here, before any boot, because the firmware reads them from the
// table when it starts.
LinuxMaster::LinuxMaster(bool map_memory) : memory_(rpmsg::SHM_SIZE, 0) {
  EXPECT_TRUE(host::set_link(host::Link::Rpmsg));
  if (map_memory) {
    EXPECT_TRUE(host::map_shared(rpmsg::SHM_ADDR, memory_));
  }
  // Relies on resource_table_get setting the pointer; the reference is taken without a check.
  rpmsg::ResourceTable &rsc = table();
  rsc.vdev.vring[0].da = VRING0;
  rsc.vdev.vring[1].da = VRING1;
  // All NUM transmit heads start free; send() takes from the back, so the first message uses head
  // 15.
  for (std::uint16_t head = 0; head < NUM; ++head) {
    free_tx_.push_back(head);
  }
  // The hook captures this, so the object must stay in place as long as the firmware can run.
  host::set_idle_hook([this] { on_idle(); });
}

rpmsg::ResourceTable &LinuxMaster::table() {
  rpmsg::ResourceTable *rsc = nullptr;
  std::uint32_t length = 0;
  rpmsg::resource_table_get(rsc, length);
  return *rsc;
}

void LinuxMaster::on_idle() {
  take_signals();
  // Because of the && short-circuit, waited_ counts turns only until the probe. With the default
  // ready_after_ of 1, the first idle turn probes.
  if (!probed_ && ++waited_ >= ready_after_) {
    probe();
  }
}

// What the virtio rpmsg driver does once it is bound: zeroed rings, every receive buffer offered, the name
// service accepted, the device marked ready.
void LinuxMaster::probe() {
  // Zeroing both rings resets their indexes and flags before any buffer is offered.
  std::memset(at(VRING0), 0, rpmsg::vring_size(NUM, rpmsg::VRING_ALIGN));
  std::memset(at(VRING1), 0, rpmsg::vring_size(NUM, rpmsg::VRING_ALIGN));
  for (std::uint16_t head = 0; head < NUM; ++head) {
    write_desc(at(VRING0), head, BUFFERS + head * BUFFER_SIZE, BUFFER_SIZE, DESC_F_WRITE);
    // Every descriptor is written, but only the first receive_buffers_ are offered; with 0 the
    // firmware has no buffer to write in.
    if (head < receive_buffers_) {
      offer(at(VRING0), rx_avail_, head);
    }
  }
  rpmsg::VdevEntry &vdev = table().vdev;
  std::atomic_ref(vdev.gfeatures).store(rpmsg::VIRTIO_RPMSG_F_NS, std::memory_order_relaxed);
  // Status is stored with release after the rings and features are written, so a firmware that
  // sees DRIVER_OK also sees them.
  std::atomic_ref(vdev.status)
      .store(STATUS_ACKNOWLEDGE | STATUS_DRIVER | STATUS_FEATURES_OK | rpmsg::VIRTIO_STATUS_DRIVER_OK,
             std::memory_order_release);
  probed_ = true;
}

void LinuxMaster::take_signals() {
  for (std::uint32_t channel = 0; channel < 2; ++channel) {
    // Each poll adds at most one per channel.
    if (host::mailbox_take(channel)) {
      ++signals_[channel];
    }
  }
}

unsigned LinuxMaster::signals(std::uint32_t channel) {
  take_signals();
  return signals_[channel];
}

std::vector<RpmsgMessage> LinuxMaster::receive() {
  take_signals();
  std::vector<RpmsgMessage> messages;
  // The used index is read once, so entries the firmware adds during the loop wait for the next
  // call.
  for (const std::uint16_t used = used_idx(at(VRING0)); rx_used_seen_ != used; ++rx_used_seen_) {
    std::uint32_t id = 0;
    std::uint32_t len = 0;
    used_entry(at(VRING0), rx_used_seen_, id, len);
    EXPECT_LT(id, NUM);
    const std::uint8_t *buffer = at(BUFFERS + id * BUFFER_SIZE);
    rpmsg::MessageHeader header{};
    std::memcpy(&header, buffer, sizeof header);
    // The firmware's used length must cover exactly the header plus its payload length.
    EXPECT_EQ(len, sizeof header + header.len);
    messages.push_back({header.src, header.dst, {buffer + sizeof header, buffer + sizeof header + header.len}});
    // Offers the same descriptor again; the address and length that probe() wrote stay as they
    // are.
    offer(at(VRING0), rx_avail_, static_cast<std::uint16_t>(id));
  }
  // Mailbox channel 0 is signalled once per call, and only if some buffer was offered again.
  if (!messages.empty()) {
    host::mailbox_signal(0);
  }
  return messages;
}

std::vector<Announcement> LinuxMaster::announcements() {
  std::vector<Announcement> found;
  for (const RpmsgMessage &message : receive()) {
    EXPECT_EQ(message.dst, rpmsg::NS_ADDR);
    EXPECT_EQ(message.payload.size(), sizeof(rpmsg::NsMessage));
    rpmsg::NsMessage ns{};
    // The min keeps the copy within a payload shorter than the structure; the missing bytes stay
    // zero.
    std::memcpy(&ns, message.payload.data(), std::min(sizeof ns, message.payload.size()));
    EXPECT_EQ(ns.addr, message.src);
    // The name field need not be terminated, so its length is bounded by the field size.
    found.push_back({std::string(ns.name, strnlen(ns.name, sizeof ns.name)), ns.addr, ns.flags});
  }
  return found;
}

bool LinuxMaster::send(std::uint32_t dst, std::string_view payload, bool signal) {
  // Nothing changes when no transmit descriptor is free.
  if (free_tx_.empty()) {
    return false;
  }
  const std::uint16_t head = free_tx_.back();
  free_tx_.pop_back();
  std::uint8_t *buffer = tx_buffer(head).data();
  const rpmsg::MessageHeader header{LINUX_ADDR, dst, 0, static_cast<std::uint16_t>(payload.size()), 0};
  std::memcpy(buffer, &header, sizeof header);
  std::memcpy(buffer + sizeof header, payload.data(), payload.size());
  // As Linux does: the descriptor covers the message, not the whole buffer.
  write_desc(at(VRING1), head, BUFFERS + (NUM + head) * BUFFER_SIZE,
             static_cast<std::uint32_t>(sizeof header + payload.size()), 0);
  offer(at(VRING1), tx_avail_, head);
  if (signal) {
    signal_messages();
  }
  return true;
}

// A head of NUM or more writes no descriptor and leaves the free list alone; only the index is
// offered.
void LinuxMaster::offer_raw(std::uint16_t head, std::uint64_t addr, std::uint32_t len) {
  if (head < NUM) {
    // Removed from the free list so send() cannot reuse the head while it is offered.
    std::erase(free_tx_, head);
    write_desc(at(VRING1), head, addr, len, 0);
  }
  offer(at(VRING1), tx_avail_, head);
}

void LinuxMaster::signal_messages() { host::mailbox_signal(1); }

std::size_t LinuxMaster::reclaim() {
  std::size_t count = 0;
  // Counts the used entries since the last call and returns each id to the free list.
  for (const std::uint16_t used = used_idx(at(VRING1)); tx_used_seen_ != used; ++tx_used_seen_, ++count) {
    std::uint32_t id = 0;
    std::uint32_t len = 0;
    used_entry(at(VRING1), tx_used_seen_, id, len);
    EXPECT_LT(id, NUM);
    free_tx_.push_back(static_cast<std::uint16_t>(id));
  }
  return count;
}

void LinuxMaster::suppress_release_signals() {
  // Stores the whole avail flags word, so it replaces any other flag there.
  word16(at(VRING1) + AVAIL_AT).store(rpmsg::VRING_AVAIL_F_NO_INTERRUPT, std::memory_order_release);
}

std::span<std::uint8_t> LinuxMaster::tx_buffer(std::uint16_t head) {
  return {at(BUFFERS + (NUM + head) * BUFFER_SIZE), BUFFER_SIZE};
}

} // namespace portwright::test
