#pragma once
// Linux's side of the rpmsg link, played over the host port: what the remote-processor framework and the
// virtio rpmsg bus do with the firmware's resource table, the vrings and rpmsg buffers in the shared memory
// "STM32_SHM", and the mailbox. Single-threaded: the firmware's spin waits run Linux's side through the
// host port's idle hook.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portwright_rpmsg/resource_table.hpp"
#include "portwright_rpmsg/shm.hpp"

namespace portwright::test {

struct RpmsgMessage {
  std::uint32_t src;
  std::uint32_t dst;
  std::vector<std::uint8_t> payload;

  [[nodiscard]] std::string text() const { return {payload.begin(), payload.end()}; }
};

// A name-service announcement, as Linux's name service reads it.
struct Announcement {
  std::string name;
  std::uint32_t addr;
  std::uint32_t flags;
};

class LinuxMaster {
public:
  static constexpr std::uint32_t VRING0 = rpmsg::SHM_ADDR;
  static constexpr std::uint32_t VRING1 = rpmsg::SHM_ADDR + 0x1000;
  static constexpr std::uint32_t BUFFERS = rpmsg::SHM_ADDR + 0x2000;
  static constexpr std::uint32_t BUFFER_SIZE = 512;
  static constexpr std::uint16_t NUM = 16;
  // Linux's own endpoint address on the channels.
  static constexpr std::uint32_t LINUX_ADDR = 0x400;

  // After host::reset: chooses the rpmsg link, maps the shared memory (unless `map_memory` is false) and, as
  // the loader does before it starts the core, assigns the vring addresses in the resource table.
  explicit LinuxMaster(bool map_memory = true);

  // Lets the firmware wait `turns` turns at boot before Linux marks the device ready.
  void ready_after(unsigned turns) { ready_after_ = turns; }
  // How many receive buffers Linux offers the firmware when it marks the device ready (at most NUM).
  void receive_buffers(std::uint16_t count) { receive_buffers_ = count; }
  [[nodiscard]] unsigned waited() const { return waited_; }

  [[nodiscard]] static rpmsg::ResourceTable &table();

  // The firmware's messages in vring 0 since the last call, oldest first; their buffers are offered again
  // and the firmware is signalled on channel 1.
  std::vector<RpmsgMessage> receive();
  // receive() read as name-service announcements.
  std::vector<Announcement> announcements();

  // One message in vring 1 from LINUX_ADDR; false when no transmit buffer is free. The firmware is signalled
  // on channel 2 unless `signal` is false.
  bool send(std::uint32_t dst, std::string_view payload, bool signal = true);
  // A descriptor as given, offered in vring 1: for buffers that break the rules.
  void offer_raw(std::uint16_t head, std::uint64_t addr, std::uint32_t len);
  void signal_messages();

  // Transmit buffers the firmware handed back since the last call.
  std::size_t reclaim();
  [[nodiscard]] std::size_t free_tx_buffers() const { return free_tx_.size(); }

  // Signals the firmware gave on channel `channel` (0: new messages in vring 0, 1: buffers back in vring 1).
  [[nodiscard]] unsigned signals(std::uint32_t channel);

  // Asks the firmware not to signal buffers it hands back in vring 1.
  void suppress_release_signals();

  // Linux's buffer for transmit descriptor `head`.
  [[nodiscard]] std::span<std::uint8_t> tx_buffer(std::uint16_t head);

private:
  void on_idle();
  void probe();
  void take_signals();
  [[nodiscard]] std::uint8_t *at(std::uint32_t addr) { return memory_.data() + (addr - rpmsg::SHM_ADDR); }

  std::vector<std::uint8_t> memory_;
  unsigned ready_after_ = 1;
  std::uint16_t receive_buffers_ = NUM;
  unsigned waited_ = 0;
  bool probed_ = false;
  unsigned signals_[2] = {0, 0};
  std::uint16_t rx_avail_ = 0;
  std::uint16_t rx_used_seen_ = 0;
  std::uint16_t tx_avail_ = 0;
  std::uint16_t tx_used_seen_ = 0;
  std::vector<std::uint16_t> free_tx_;
};

} // namespace portwright::test
