/*
 * Implements the fixture that plays Linux against the firmware on the host port. It posts messages
 * to the sdb and tty endpoints and runs one loop pass after each. It maps a zeroed block of test
 * memory as shared memory and announces it through map messages. It also reads and writes the
 * control block's ring indexes and transmit slots directly, translating bus addresses from
 * SHM_BASE into the memory vector.
 */
#include "firmware_fixture.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "portwright_core/firmware.hpp"
#include "portwright_core/rpmsg_channels.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {

std::string map_message(unsigned id, std::uint32_t addr, std::uint32_t len) {
  char text[32];
  // Uses fixed-width hex; for example, id 1, addr 0x20001000 and len 1024 give
  // MB01A20001000L00000400.
  std::snprintf(text, sizeof text, "MB%02xA%08xL%08x", id, static_cast<unsigned>(addr), static_cast<unsigned>(len));
  return text;
}

void FirmwareTest::reboot() {
  host::reset();
  // Firmware state is reset before boot, so each test starts from the boot settings.
  core::reset();
  core::boot();
  core::trace_reset();
}

void FirmwareTest::TearDown() { host::reset(); }

void FirmwareTest::run(int passes) {
  for (int i = 0; i < passes; ++i) {
    core::loop_once();
  }
}

void FirmwareTest::sdb(std::string_view message) {
  ASSERT_TRUE(host::post_message(core::SDB_ENDPOINT, message));
  run();
}

void FirmwareTest::command(std::string_view text) {
  ASSERT_TRUE(host::post_message(core::TTY_ENDPOINT, text));
  run();
}

void FirmwareTest::map_buffers(std::uint32_t tx_slots, std::uint32_t rx_records, unsigned boards) {
  tx_slots_ = tx_slots;
  rx_records_ = rx_records;
  // Drops any earlier mapping, so map_buffers can be called again with new sizes.
  host::unmap_shared(SHM_BASE);
  // Leaves room for every board, even when fewer are announced.
  memory_.assign(CONTROL_BLOCK_SIZE + core::BOARD_COUNT * board_size(), 0);
  ASSERT_TRUE(host::map_shared(SHM_BASE, memory_));
  sdb("init");
  // Map ids are 0 for the control block, then 1 + 2 * hbid for a transmit ring of 128-byte slots
  // and 2 + 2 * hbid for a receive ring of 16-byte records.
  sdb(map_message(0, SHM_BASE, CONTROL_BLOCK_SIZE));
  for (unsigned hbid = 0; hbid < boards; ++hbid) {
    sdb(map_message(1 + 2 * hbid, tx_addr(hbid), tx_slots * 128));
    sdb(map_message(2 + 2 * hbid, rx_addr(hbid), rx_records * 16));
  }
}

void FirmwareTest::start_bridge(std::uint8_t return_size) {
  map_buffers();
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    command("bitwidth0" + std::to_string(hbid) + "value8");
    command("returnsize0" + std::to_string(hbid) + "value" + std::to_string(return_size));
  }
  command("start");
  core::trace_reset();
}

std::string FirmwareTest::trace() { return core::cm4_log; }

// As Linux does: atomic word accesses, so a test may run the firmware in another thread.
std::uint32_t FirmwareTest::ctrl(Ctrl word, unsigned hbid) const {
  auto *words = reinterpret_cast<std::uint32_t *>(const_cast<std::uint8_t *>(at(SHM_BASE)));
  // Each Ctrl value is a byte offset to a per-board array of words; for example, rx_rd for board 2
  // is word 0x20 / 4 + 2 = 10.
  return std::atomic_ref(words[static_cast<std::uint32_t>(word) / 4 + hbid]).load(std::memory_order_acquire);
}

void FirmwareTest::set_ctrl(Ctrl word, unsigned hbid, std::uint32_t value) {
  auto *words = reinterpret_cast<std::uint32_t *>(at(SHM_BASE));
  std::atomic_ref(words[static_cast<std::uint32_t>(word) / 4 + hbid]).store(value, std::memory_order_release);
}

std::uint8_t *FirmwareTest::tx_slot(unsigned hbid, std::uint32_t index) { return at(tx_addr(hbid) + 128 * index); }

std::span<const std::uint8_t> FirmwareTest::rx_record(unsigned hbid, std::uint32_t index) const {
  return {at(rx_addr(hbid) + 16 * index), 16};
}

void FirmwareTest::write_slot(unsigned hbid, std::span<const std::uint8_t> data) {
  write_slot_raw(hbid, static_cast<std::uint16_t>(data.size()), data);
}

void FirmwareTest::write_slot_raw(unsigned hbid, std::uint16_t count, std::span<const std::uint8_t> data) {
  const std::uint32_t wr = ctrl(Ctrl::tx_wr, hbid);
  std::uint8_t *slot = tx_slot(hbid, wr);
  // The count is little-endian in the first two bytes, and the data follows.
  slot[0] = static_cast<std::uint8_t>(count & 0xFF);
  slot[1] = static_cast<std::uint8_t>(count >> 8);
  std::memcpy(slot + 2, data.data(), data.size());
  // The write index wraps at tx_slots_.
  set_ctrl(Ctrl::tx_wr, hbid, (wr + 1) % tx_slots_);
}

void FirmwareTest::end_frame(unsigned hbid) {
  ASSERT_TRUE(uart(hbid).complete_transmit());
  ASSERT_TRUE(timer(hbid).advance(GAP_TICKS));
}

} // namespace portwright::test
