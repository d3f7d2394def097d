/*
 * Exercises the firmware's UART side through the fixture. It covers how received bytes are cut
 * into fixed-size response records, how nine-bit words are stored and how the per-board gap timers
 * pace frames. It also covers how reception recovers from errors and refusals, and how boot and
 * refused hardware calls end in the error handler. Most tests start the bridge, feed the simulated
 * UARTs and timers, call run, and read the control block and receive records.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using UartTest = FirmwareTest;

// Returns the bytes first, first+1 and so on for size bytes, wrapping past 255 through the cast.
std::vector<std::uint8_t> bytes_from(std::uint8_t first, std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

// Returns the first size bytes of a record; size must not exceed the record's length.
std::vector<std::uint8_t> head(std::span<const std::uint8_t> record, std::size_t size) {
  return {record.begin(), record.begin() + static_cast<std::ptrdiff_t>(size)};
}

// The receive request covers two responses, 2 × size words, for the double buffer. Response r
// lands in record r and starts with byte r × size, so with size 10 record 2 starts at 20.
TEST_F(UartTest, ResponsesAreCutByTheReturnSize) {
  for (const std::uint8_t size : {9, 10, 11}) {
    SCOPED_TRACE(size);
    reboot();
    start_bridge(size);
    EXPECT_EQ(uart(2).receive_words(), 2 * size);
    // Three responses: both halves of the double buffer, then the first again.
    uart(2).receive_bytes(bytes_from(0, 3 * size));
    run(3);
    ASSERT_EQ(ctrl(Ctrl::rx_wr, 2), 3U);
    for (std::uint32_t record = 0; record < 3; ++record) {
      EXPECT_THAT(head(rx_record(2, record), size),
                  ElementsAreArray(bytes_from(static_cast<std::uint8_t>(record * size), size)));
    }
  }
}

// Each nine-bit word is stored as its low byte followed by its ninth bit as 0 or 1, so five words
// fill the ten bytes checked per record. For example, 0x155 becomes 0x55, 1 and 0x106 becomes
// 0x06, 1.
TEST_F(UartTest, NineBitResponsesKeepTheirNinthBit) {
  map_buffers();
  command("start");
  const std::vector<std::uint16_t> words = {0x155, 0x0AA, 0x100, 0x001, 0x1FF, 0x002, 0x003, 0x004, 0x005, 0x106};
  uart(0).receive(words);
  run(2);
  EXPECT_THAT(head(rx_record(0, 0), 10), ElementsAre(0x55, 1, 0xAA, 0, 0x00, 1, 0x01, 0, 0xFF, 1));
  EXPECT_THAT(head(rx_record(0, 1), 10), ElementsAre(0x02, 0, 0x03, 0, 0x04, 0, 0x05, 0, 0x06, 1));
}

TEST_F(UartTest, ReturnSizeRestartsOnlyTheAddressedBoard) {
  start_bridge(10);
  // Setting board 1 to 11 bytes makes its request 22 words and initialises its UART a second time,
  // while board 0 is not initialised again.
  command("returnsize01value11");
  EXPECT_EQ(uart(1).receive_words(), 22);
  EXPECT_EQ(uart(1).init_count(), 2U);
  EXPECT_EQ(uart(0).init_count(), 1U);

  // Board 0's reception still runs over two 10-byte responses and keeps cutting them whole.
  uart(0).receive_bytes(bytes_from(0, 20));
  uart(1).receive_bytes(bytes_from(0x80, 11));
  run(2);
  EXPECT_THAT(head(rx_record(0, 0), 10), ElementsAreArray(bytes_from(0, 10)));
  EXPECT_THAT(head(rx_record(0, 1), 10), ElementsAreArray(bytes_from(10, 10)));
  EXPECT_THAT(head(rx_record(1, 0), 11), ElementsAreArray(bytes_from(0x80, 11)));

  // After "start", board 0's request is also 22 words, so the restart gives it a return size of 11
  // as well.
  command("start");
  EXPECT_EQ(uart(0).receive_words(), 22);
}

// The stray byte opens record 0, so the response is cut one byte late. The restart drops the
// leftover byte, and the next response fills record 1 from its first byte.
TEST_F(UartTest, StrayByteShiftsTheCutUntilARestart) {
  start_bridge(9);
  const std::uint8_t stray[] = {0xEE};
  uart(0).receive_bytes(stray);
  uart(0).receive_bytes(bytes_from(0, 9));
  run();
  EXPECT_EQ(rx_record(0, 0)[0], 0xEE);

  command("start");
  uart(0).receive_bytes(bytes_from(0x30, 9));
  run();
  EXPECT_EQ(rx_record(0, 1)[0], 0x30);
}

TEST_F(UartTest, GapTimersPaceEachBoardOnItsOwn) {
  start_bridge();
  const std::uint8_t frame[] = {0x55};
  write_slot(0, frame);
  write_slot(0, frame);
  write_slot(1, frame);
  write_slot(1, frame);
  // One run sends only the first frame of each board; each second frame waits for its board's gap
  // timer.
  run();
  ASSERT_EQ(uart(0).take_sent().size(), 1U);
  ASSERT_EQ(uart(1).take_sent().size(), 1U);

  const unsigned starts = timer(0).start_count();
  // Finishing board 0's transmission starts its timer once more, with period 5225 and prescaler 0.
  // Board 0's second frame goes out only after GAP_TICKS.
  ASSERT_TRUE(uart(0).complete_transmit());
  EXPECT_EQ(timer(0).start_count(), starts + 1);
  EXPECT_TRUE(timer(0).running());
  EXPECT_EQ(timer(0).config().period, 5225U);
  EXPECT_EQ(timer(0).config().prescaler, 0U);
  ASSERT_TRUE(timer(0).advance(GAP_TICKS));
  run();
  EXPECT_EQ(uart(0).take_sent().size(), 1U);
  // Board 1's frame is still on the line.
  EXPECT_THAT(uart(1).take_sent(), IsEmpty());
}

TEST_F(UartTest, ReceptionComesBackAfterAReceiveError) {
  start_bridge();
  // The error stops reception on board 1 and the next run restarts it; 11 bytes then make one
  // record.
  ASSERT_TRUE(uart(1).error(0x4));
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]USART3 HAL_UART_ErrorCallback e: 4, s: 1\r\n"));
  EXPECT_FALSE(uart(1).receiving());
  run();
  EXPECT_TRUE(uart(1).receiving());
  uart(1).receive_bytes(bytes_from(0x10, 11));
  run();
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 1), 1U);
}

TEST_F(UartTest, RefusedReceptionIsRetriedASecondLater) {
  map_buffers();
  // The refused DMA start is retried 1000 ticks after the start command; at 999 ticks reception is
  // still off.
  host::refuse_next(host::Op::UartReceive);
  command("start");
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]Failed setting up the DMA for USART2 \r\n"));
  EXPECT_FALSE(uart(0).receiving());
  host::advance_tick(999);
  run();
  EXPECT_FALSE(uart(0).receiving());
  host::advance_tick(1);
  run();
  EXPECT_TRUE(uart(0).receiving());
}

TEST_F(UartTest, FullLocalRingKeepsItsRecordsAndCountsTheRest) {
  map_buffers(8, 2048);
  sdb("UB00");
  command("bitwidth00value8");
  command("returnsize00value9");
  command("start");
  // Nothing drains the local ring while the control block is not mapped.
  for (int i = 0; i < 1024; ++i) {
    const auto response = bytes_from(static_cast<std::uint8_t>(i), 9);
    uart(0).receive_bytes(response);
  }
  EXPECT_EQ(core::shared.channels[0].rx_dropped.load(), 1U);
  run();
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]USART2 local receive ring full, 1 responses dropped since boot\r\n"));

  // Once the control block is mapped again, the kept records are delivered oldest first: record 0
  // starts with 0 and record 1022 with 1022 % 256 = 254.
  sdb(map_message(0, SHM_BASE, CONTROL_BLOCK_SIZE));
  run(1022);
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 1023U);
  EXPECT_EQ(rx_record(0, 0)[0], 0);
  EXPECT_EQ(rx_record(0, 1022)[0], 1022 % 256);
}

// 0x1234 matches no peripheral, so each callback only logs.
TEST_F(UartTest, UnknownPeripheralsAreLogged) {
  portwright_uart_rx_complete(0x1234);
  portwright_uart_tx_complete(0x1234);
  portwright_timer_period_elapsed(0x1234);
  portwright_uart_error(0x1234);
  EXPECT_EQ(trace(), "[00000.000][INFO ]bad huart \r\n"
                     "[00000.000][INFO ]bad huart \r\n"
                     "[00000.000][INFO ]bad htim \r\n"
                     "[00000.000][ERR  ]else HAL_UART_ErrorCallback e: 0, s: 0\r\n");
}

TEST_F(UartTest, RefusedHardwareStopsTheFirmware) {
  struct Case {
    host::Op op;
    hal::Status status;
    unsigned hbid;
    const char *log;
  };
  const Case cases[] = {
      {host::Op::UartTransmit, hal::Status::Error, 0,
       "[ERR  ]main HAL_UART2_Transmit_DMA error \r\n[00000.000][ERR  ]Error_Handler(1) \r\n"},
      {host::Op::TimerStart, hal::Status::Busy, 1,
       "[ERR  ]main HAL_TIM_Base_Start_IT TI7 error \r\n[00000.000][ERR  ]Error_Handler(2) \r\n"},
      {host::Op::TimerStop, hal::Status::Timeout, 2,
       "[ERR  ]main HAL_TIM_Base_Stop error \r\n[00000.000][ERR  ]Error_Handler(3) \r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.log);
    reboot();
    start_bridge();
    const std::uint8_t frame[] = {0x55};
    write_slot(c.hbid, frame);
    host::refuse_next(c.op, c.status);
    // The throw ends the block at the refused step. A refused transmit halts in run, a refused
    // timer start in the transmit completion, and a refused timer stop at the gap timer's expiry,
    // giving Error_Handler codes 1, 2 and 3.
    EXPECT_THROW(
        {
          run();
          uart(c.hbid).complete_transmit();
          timer(c.hbid).advance(GAP_TICKS);
        },
        host::Halted);
    EXPECT_THAT(trace(), HasSubstr(c.log));
    EXPECT_TRUE(host::halted());
  }
}

TEST_F(UartTest, RefusedUartSetUpStopsTheFirmware) {
  host::refuse_next(host::Op::UartInit);
  // The tty endpoint is addressed by name here, and the refused UART init on "start" ends in
  // Error_Handler(void).
  ASSERT_TRUE(host::post_message("rpmsg-tty", "start"));
  EXPECT_THROW(run(), host::Halted);
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]Error_Handler(void) \r\n"));
}

// A clean boot logs the channel creations and then each board's clock in this order. It starts
// every gap timer and leaves every UART uninitialised until a start command.
TEST_F(UartTest, BootSetsUpTimersAndChannels) {
  host::reset();
  core::reset();
  core::boot();
  EXPECT_EQ(trace(), "[00000.000][INFO ]Cortex-M4 boot successful with STM32Cube FW version: v1.6.0 \r\n"
                     "[00000.000][INFO ]SDB OpenAMP-rpmsg channel creation\n"
                     "[00000.000][INFO ]Virtual UART0 OpenAMP-rpmsg channel creation\r\n"
                     "[00000.000][INFO ]USART2 kernel clock hsi 64000000 Hz \r\n"
                     "[00000.000][INFO ]USART3 kernel clock hsi 64000000 Hz \r\n"
                     "[00000.000][INFO ]USART6 kernel clock hsi 64000000 Hz \r\n"
                     "[00000.000][INFO ]USART5 kernel clock hsi 64000000 Hz \r\n");
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    EXPECT_TRUE(timer(hbid).running()) << hbid;
    EXPECT_FALSE(uart(hbid).initialised()) << hbid;
  }
  EXPECT_TRUE(host::endpoint_exists("rpmsg-sdb-channel"));
  EXPECT_TRUE(host::endpoint_exists("rpmsg-tty"));
}

TEST_F(UartTest, BootFailuresStopTheFirmware) {
  struct Case {
    host::Op op;
    const char *log;
  };
  const Case cases[] = {
      {host::Op::IpcInit, "[ERR  ]Error_Handler(void) \r\n"},
      {host::Op::TimerInit, "[ERR  ]Error_Handler(void) \r\n"},
      // TIM7 is the first gap timer started.
      {host::Op::TimerStart, "[ERR  ]HAL_TIM_Base_Start_IT TIM7 error \r\n[00000.000][ERR  ]Error_Handler(1) \r\n"},
      {host::Op::EndpointCreate, "[ERR  ]RPMSG_HDR_Init failed.\n[00000.000][ERR  ]Error_Handler(void) \r\n"},
  };
  // Each case refuses one boot step after a fresh reset and expects boot to halt with that step's
  // log.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.log);
    host::reset();
    core::reset();
    host::refuse_next(c.op);
    EXPECT_THROW(core::boot(), host::Halted);
    EXPECT_THAT(trace(), HasSubstr(c.log));
  }
}

} // namespace
} // namespace portwright::test
