#pragma once
// A booted firmware on the host port, with shared memory standing in for Linux's buffers and helpers that
// play Linux's side: map messages, commands, transmit slots and the ring indexes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "portwright_core/board.hpp"
#include "portwright_core/gap_timer.hpp"
#include "portwright_host/timer.hpp"
#include "portwright_host/uart.hpp"

namespace portwright::test {

// Bus address of the test's shared memory.
inline constexpr std::uint32_t SHM_BASE = 0x20000000;
inline constexpr std::uint32_t CONTROL_BLOCK_SIZE = 4096;
inline constexpr std::uint32_t GAP_TICKS = core::GAP_TIMER.period + 1;

enum class Ctrl : std::uint32_t { tx_rd = 0x00, tx_wr = 0x10, rx_rd = 0x20, rx_wr = 0x30 };

std::string map_message(unsigned id, std::uint32_t addr, std::uint32_t len);

class FirmwareTest : public ::testing::Test {
protected:
  void SetUp() override { reboot(); }
  void TearDown() override;

  // Host port and firmware back to their first state, firmware booted, trace empty.
  void reboot();

  void run(int passes = 1);
  // Linux's messages; each is delivered by the next loop pass, which these run.
  void sdb(std::string_view message);
  void command(std::string_view text);

  // Maps the control block and, for boards 0 to `boards` - 1, a transmit ring of `tx_slots` slots and a
  // receive ring of `rx_records` records, as Linux's driver does.
  void map_buffers(std::uint32_t tx_slots = 8, std::uint32_t rx_records = 64, unsigned boards = 3);
  // map_buffers, every board at 8 bits and `return_size`, then "start"; the trace is cleared.
  void start_bridge(std::uint8_t return_size = 11);

  [[nodiscard]] static std::string trace();

  [[nodiscard]] std::uint32_t ctrl(Ctrl word, unsigned hbid) const;
  void set_ctrl(Ctrl word, unsigned hbid, std::uint32_t value);
  [[nodiscard]] std::uint8_t *tx_slot(unsigned hbid, std::uint32_t index);
  [[nodiscard]] std::span<const std::uint8_t> rx_record(unsigned hbid, std::uint32_t index) const;
  // Writes a slot [count, 0, data] at tx_wr and advances tx_wr, as Linux does.
  void write_slot(unsigned hbid, std::span<const std::uint8_t> data);
  void write_slot_raw(unsigned hbid, std::uint16_t count, std::span<const std::uint8_t> data);

  [[nodiscard]] static host::FakeUart uart(unsigned hbid) { return host::FakeUart(core::BOARDS[hbid].uart); }
  [[nodiscard]] static host::FakeTimer timer(unsigned hbid) { return host::FakeTimer(core::BOARDS[hbid].gap_timer); }
  // The frame has left the UART and the gap has elapsed.
  static void end_frame(unsigned hbid);

private:
  std::uint32_t tx_addr(unsigned hbid) const { return SHM_BASE + CONTROL_BLOCK_SIZE + hbid * board_size(); }
  std::uint32_t rx_addr(unsigned hbid) const { return tx_addr(hbid) + tx_slots_ * 128; }
  std::uint32_t board_size() const { return tx_slots_ * 128 + rx_records_ * 16; }
  std::uint8_t *at(std::uint32_t addr) { return memory_.data() + (addr - SHM_BASE); }
  const std::uint8_t *at(std::uint32_t addr) const { return memory_.data() + (addr - SHM_BASE); }

  std::vector<std::uint8_t> memory_;
  std::uint32_t tx_slots_ = 0;
  std::uint32_t rx_records_ = 0;
};

} // namespace portwright::test
