/*
 * Tests of the pumps that carry frames from shared-memory transmit slots out of the board UARTs,
 * and UART responses back into the shared receive ring of 16-byte records. Each test sets control
 * indexes and slots through the FirmwareTest fixture, runs firmware passes, then checks what the
 * fake UART sent, how tx_rd and rx_wr moved and what the records hold. reboot() inside the loops
 * gives each case fresh firmware state. free_records is also checked on its own.
 */
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/pumps.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using PumpsTest = FirmwareTest;

using Frames = std::vector<std::vector<std::uint16_t>>;

// Consecutive bytes from `first`, wrapping at 256: response(0x10, 11) gives 0x10 through 0x1A.
std::vector<std::uint8_t> response(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

TEST_F(PumpsTest, EightBitSlotLeavesAsItsBytes) {
  start_bridge();
  const std::uint8_t frame[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
  write_slot(1, frame);
  run();
  // In 8-bit mode each slot byte is one UART word, and tx_rd moves past the slot.
  EXPECT_EQ(uart(1).take_sent(), (Frames{{0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A}}));
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 1), 1U);
}

TEST_F(PumpsTest, NineBitSlotLeavesAsLittleEndianWords) {
  map_buffers();
  command("start");
  const std::uint8_t words[] = {0x55, 0x01, 0xAA, 0x00, 0xFF, 0x01};
  write_slot_raw(0, 3, words);
  run();
  // In 9-bit mode each pair is low byte then high byte: {0x55, 0x01} gives 0x155.
  EXPECT_EQ(uart(0).take_sent(), (Frames{{0x155, 0x0AA, 0x1FF}}));
}

// Each board has one slot in flight: board 0's second slot waits for its transmit to complete and
// then for the gap timer, while board 1 sends in the same pass.
TEST_F(PumpsTest, OneSlotAtATimePerBoardEachAfterTheGap) {
  start_bridge();
  const std::uint8_t first[] = {1};
  const std::uint8_t second[] = {2};
  write_slot(0, first);
  write_slot(0, second);
  write_slot(1, first);
  run();
  EXPECT_EQ(uart(0).take_sent(), (Frames{{1}}));
  EXPECT_EQ(uart(1).take_sent(), (Frames{{1}}));
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 1U);

  ASSERT_TRUE(uart(0).complete_transmit());
  run();
  EXPECT_THAT(uart(0).take_sent(), IsEmpty());

  // One tick short of GAP_TICKS, the timer has not expired and nothing is sent.
  EXPECT_FALSE(timer(0).advance(GAP_TICKS - 1));
  run();
  EXPECT_THAT(uart(0).take_sent(), IsEmpty());

  EXPECT_TRUE(timer(0).advance(1));
  EXPECT_FALSE(timer(0).running());
  run();
  EXPECT_EQ(uart(0).take_sent(), (Frames{{2}}));
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 2U);
}

TEST_F(PumpsTest, NothingToSendWhenTheIndexesAgree) {
  start_bridge();
  // Equal indexes mean an empty ring at any value, not only at 0.
  set_ctrl(Ctrl::tx_rd, 2, 5);
  set_ctrl(Ctrl::tx_wr, 2, 5);
  run(3);
  EXPECT_THAT(uart(2).take_sent(), IsEmpty());
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 2), 5U);
}

TEST_F(PumpsTest, IndexesWrapAtTheEndOfTheirRing) {
  start_bridge();
  // tx_rd 7 is the last of 8 slots and wraps to 0 after the send; record 63 is the last of 64, so
  // writing it sets rx_wr to 0.
  set_ctrl(Ctrl::tx_rd, 0, 7);
  set_ctrl(Ctrl::tx_wr, 0, 7);
  const std::uint8_t frame[] = {0x42};
  write_slot(0, frame);
  set_ctrl(Ctrl::rx_rd, 0, 40);
  set_ctrl(Ctrl::rx_wr, 0, 63);
  uart(0).receive_bytes(response(0x10, 11));
  run();
  EXPECT_EQ(uart(0).take_sent(), (Frames{{0x42}}));
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 0U);
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 0U);
  EXPECT_THAT(std::vector(rx_record(0, 63).begin(), rx_record(0, 63).begin() + 11),
              ElementsAreArray(response(0x10, 11)));
}

TEST_F(PumpsTest, RecordHoldsTheResponseThenStaleBytes) {
  // The 18 bytes land as two records of 9. Bytes 9 to 15 of each record keep what was there
  // before, here zeros.
  start_bridge(9);
  uart(0).receive_bytes(response(0xA0, 18));
  run(2);
  EXPECT_THAT(rx_record(0, 0), ElementsAre(0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(rx_record(0, 1), ElementsAre(0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 2U);
}

TEST_F(PumpsTest, FewerThan32FreeRecordsHoldBackTransmission) {
  struct Case {
    // With rx_wr 1 after the write, rx_rd 33 leaves 32 records free and rx_rd 32 leaves 31, the
    // first count that holds the board.
    std::uint32_t rx_rd; // with rx_wr 0 before the write: the write leaves (64 + rx_rd - 1) % 64 free
    bool held;
  };
  for (const Case c : {Case{33, false}, Case{32, true}}) {
    SCOPED_TRACE(c.rx_rd);
    reboot();
    start_bridge();
    set_ctrl(Ctrl::rx_rd, 0, c.rx_rd);
    uart(0).receive_bytes(response(0, 11));
    run();
    ASSERT_EQ(ctrl(Ctrl::rx_wr, 0), 1U);
    const std::uint8_t frame[] = {7};
    write_slot(0, frame);
    run(2);
    EXPECT_EQ(uart(0).take_sent().size(), c.held ? 0U : 1U);
    EXPECT_EQ(core::shared.channels[0].rx_full, c.held);
  }
}

TEST_F(PumpsTest, HeldBoardResumesAt32FreeRecords) {
  start_bridge();
  set_ctrl(Ctrl::rx_rd, 0, 32);
  uart(0).receive_bytes(response(0, 11));
  run();
  ASSERT_TRUE(core::shared.channels[0].rx_full);
  const std::uint8_t frame[] = {7};
  write_slot(0, frame);

  // Linux reads nothing: 31 free, still held.
  run(3);
  EXPECT_THAT(uart(0).take_sent(), IsEmpty());

  // At rx_rd 33 32 records are free again: one pass clears rx_full and the next sends the slot.
  set_ctrl(Ctrl::rx_rd, 0, 33);
  run();
  EXPECT_FALSE(core::shared.channels[0].rx_full);
  run();
  EXPECT_EQ(uart(0).take_sent(), (Frames{{7}}));
}

TEST_F(PumpsTest, FullSharedRingKeepsUnreadRecordsAndTheNewOnes) {
  start_bridge();
  set_ctrl(Ctrl::rx_rd, 1, 0);
  // With rx_rd 0, writing record 62 moves rx_wr to 63. Writing record 63 would make rx_wr equal
  // rx_rd, which reads as empty, so bytes 0x2B to 0x35 wait.
  set_ctrl(Ctrl::rx_wr, 1, 62);
  uart(1).receive_bytes(response(0x20, 22));
  uart(1).receive_bytes(response(0x40, 11));
  run(5);
  // One record fitted; the ring is full while Linux has not read record 0.
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 1), 63U);
  EXPECT_THAT(rx_record(1, 0), ElementsAre(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));

  // Once Linux reads up to 2, the held half goes to record 63 and the second response to record 0,
  // leaving rx_wr at 1.
  set_ctrl(Ctrl::rx_rd, 1, 2);
  run(3);
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 1), 1U);
  EXPECT_THAT(std::vector(rx_record(1, 63).begin(), rx_record(1, 63).begin() + 11),
              ElementsAreArray(response(0x2B, 11)));
  EXPECT_THAT(std::vector(rx_record(1, 0).begin(), rx_record(1, 0).begin() + 11), ElementsAreArray(response(0x40, 11)));
}

TEST_F(PumpsTest, SlotsWithAnImpossibleCountAreSkipped) {
  struct Case {
    const char *width;
    std::uint16_t count;
  };
  // Counts past the largest slot: 126 bytes at 8 bits, 63 words at 9 bits; 0 counts as impossible
  // too.
  for (const Case c : {Case{"8", 0}, Case{"8", 127}, Case{"8", 0xFFFF}, Case{"9", 64}}) {
    SCOPED_TRACE(c.count);
    reboot();
    start_bridge();
    command(std::string("bitwidth00value") + c.width);
    const std::uint8_t data[] = {1, 2, 3};
    write_slot_raw(0, c.count, data);
    write_slot(0, data);
    run();
    EXPECT_THAT(trace(),
                HasSubstr("[ERR  ]main HAL_UART2 slot 0 holds " + std::to_string(c.count) + " words, skipped \r\n"));
    // The skipped slot still advances tx_rd, so the valid slot behind it goes out on the next pass
    // and the firmware keeps running.
    EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 1U);
    EXPECT_THAT(uart(0).take_sent(), IsEmpty());
    run();
    EXPECT_EQ(uart(0).take_sent().size(), 1U);
    EXPECT_FALSE(host::halted());
  }
}

// A slot is a 2-byte count and then data, and 126 bytes fill its 128 bytes; in 9-bit mode the same
// bytes are 63 words.
TEST_F(PumpsTest, LargestSlotsAreSentWhole) {
  start_bridge();
  const std::vector<std::uint8_t> bytes(126, 0x33);
  write_slot(0, bytes);
  command("bitwidth01value9");
  write_slot_raw(1, 63, bytes);
  run();
  EXPECT_EQ(uart(0).take_sent().at(0).size(), 126U);
  EXPECT_EQ(uart(1).take_sent().at(0).size(), 63U);
}

TEST_F(PumpsTest, ControlIndexesOutOfRangeAreMasked) {
  start_bridge();
  // Only the low bits count: 0xFFFFFFF9 & 7 = 1, 0x12 & 7 = 2 and 0xFFFFFFC5 & 63 = 5.
  set_ctrl(Ctrl::tx_rd, 0, 0xFFFFFFF9); // slot 1 of 8
  set_ctrl(Ctrl::tx_wr, 0, 0x00000012); // slot 2 of 8
  const std::uint8_t frame[] = {9, 9};
  std::copy(frame, frame + 2, tx_slot(0, 1) + 2);
  // Byte 0 of the slot is the count, and the frame starts at byte 2.
  tx_slot(0, 1)[0] = 2;
  set_ctrl(Ctrl::rx_wr, 0, 0xFFFFFFC5); // record 5 of 64
  set_ctrl(Ctrl::rx_rd, 0, 5);
  uart(0).receive_bytes(response(1, 11));
  run();
  end_frame(0);
  run(2);
  EXPECT_EQ(uart(0).take_sent(), (Frames{{9, 9}}));
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 2U);
  EXPECT_THAT(trace(), Not(HasSubstr("skipped")));
  // rx_wr 5 equals rx_rd 5, so the ring is empty; the record goes to 5 and rx_wr becomes 6.
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 6U);
  EXPECT_EQ(rx_record(0, 5)[0], 1);
}

TEST_F(PumpsTest, PumpsNeedTheStartAndTheControlBlock) {
  map_buffers();
  const std::uint8_t frame[] = {1};
  write_slot(0, frame);
  run(2);
  // Without "start" the UART is not even set up.
  EXPECT_FALSE(uart(0).initialised());
  EXPECT_EQ(ctrl(Ctrl::tx_rd, 0), 0U);

  sdb("UB00");
  command("bitwidth00value8");
  command("start");
  run(2);
  EXPECT_THAT(uart(0).take_sent(), IsEmpty());

  // Mapping buffer 0, the control block, is the last step; the slot written at the start then goes
  // out.
  sdb(map_message(0, SHM_BASE, CONTROL_BLOCK_SIZE));
  EXPECT_EQ(uart(0).take_sent(), (Frames{{1}}));
}

TEST_F(PumpsTest, BoardWithoutBuffersSendsNothingAndTouchesNoMemory) {
  // Board 3 is the one without buffers here, so a set tx_wr and a received response leave every
  // index as it was.
  start_bridge();
  set_ctrl(Ctrl::tx_wr, 3, 1);
  uart(3).receive_bytes(response(0x77, 22));
  run(3);
  EXPECT_THAT(uart(3).take_sent(), IsEmpty());
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 3), 0U);
  EXPECT_EQ(core::shared.channels[3].rx_ring_rd.load(), core::shared.channels[3].rx_ring_wr.load());
  EXPECT_FALSE(host::halted());
}

TEST_F(PumpsTest, StopAndStartKeepTheSharedIndexes) {
  start_bridge();
  uart(0).receive_bytes(response(0, 22));
  run(2);
  ASSERT_EQ(ctrl(Ctrl::rx_wr, 0), 2U);
  command("stop");
  command("start");
  uart(0).receive_bytes(response(0x50, 11));
  run();
  // After stop and start the next record goes to 2, where rx_wr was, not to 0.
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 3U);
  EXPECT_EQ(rx_record(0, 2)[0], 0x50);
}

TEST(FreeRecords, CountsWhatIsLeftBeforeTheReader) {
  // Equal indexes count the whole ring, mask + 1. Otherwise rd - wr is taken within the mask: (33,
  // 1) gives 32, and (0, 63) gives 64 - 63 = 1.
  EXPECT_EQ(core::free_records(5, 5, 63), 64U);
  EXPECT_EQ(core::free_records(33, 1, 63), 32U);
  EXPECT_EQ(core::free_records(32, 1, 63), 31U);
  EXPECT_EQ(core::free_records(0, 63, 63), 1U);
  EXPECT_EQ(core::free_records(0, 1, 0xFFFF), 0xFFFFU);
}

} // namespace
} // namespace portwright::test
