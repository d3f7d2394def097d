/*
 * Tests the text commands that Linux sends on the tty endpoint. Malformed or out-of-range commands
 * must be logged and leave the boot settings untouched, and settings for a stopped UART are only
 * stored. Start brings every UART up with its stored settings, while stop and restart take UARTs
 * down, waiting for frames still in flight. Each test runs on a freshly booted firmware from the
 * fixture and checks results through the shared state, the fake UARTs and the trace.
 */
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_core/uart.hpp"
#include "portwright_hal/system.hpp"
#include "portwright_host/system.hpp"

namespace portwright::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using CommandsTest = FirmwareTest;

using hal::DmaDataSize;
using hal::WordLength;

// Baud rate that each UART has after boot, as the checks below expect.
constexpr std::uint32_t BOOT_BAUD = 2500000;

// After boot each board runs at BOOT_BAUD with 9-bit words and half-word DMA, and the return size
// is 10.
void expect_boot_settings() {
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    const core::UartSettings &settings = core::shared.uart_settings[hbid];
    EXPECT_EQ(settings.baud, BOOT_BAUD) << hbid;
    EXPECT_EQ(settings.word_length, WordLength::Bits9) << hbid;
    EXPECT_EQ(settings.dma_mem_size, DmaDataSize::HalfWord) << hbid;
  }
  EXPECT_EQ(core::shared.return_size, 10);
}

TEST_F(CommandsTest, RefusedCommandsAreLoggedAndChangeNothing) {
  struct Case {
    const char *text;
    const char *log;
  };
  // Each command comes with the exact error text it must log. hbid digits are read as hex, so 0a
  // is 10, and an overflowing value is logged as 4294967295.
  const Case cases[] = {
      {"Start", "[ERR  ]bad message \n\r"},
      {"", "[ERR  ]bad message \n\r"},
      {"baudrate04value115200", "[ERR  ]hbid detected as 4 which is greater then 3 \n\r"},
      {"baudrate0avalue115200", "[ERR  ]hbid detected as 10 which is greater then 3 \n\r"},
      {"baudrate00value13000001", "[ERR  ]br detected as 13000001 which is greater then 13000000 \n\r"},
      // Within the range, but beyond what the UART's 64 MHz kernel clock can make.
      {"baudrate00value13000000", "[ERR  ]br detected as 13000000 which the UART cannot make \n\r"},
      {"baudrate00value99999999999", "[ERR  ]br detected as 4294967295 which is greater then 13000000 \n\r"},
      // The UART cannot run at 0 baud; its set-up would fail and stop the firmware.
      {"baudrate00value0", "[ERR  ]br detected as 0 which the UART cannot make \n\r"},
      {"baudratexxvalue115200", "[ERR  ]CM4 : sscanf failed (baudrate hbId)\n"},
      {"baudrate00valve115200", "[ERR  ]CM4 : missing baudrate value \n"},
      {"baudrate00value", "[ERR  ]CM4 : sscanf failed (baudrate)\n"},
      {"baudrate00value-1", "[ERR  ]CM4 : sscanf failed (baudrate)\n"},
      {"bitwidth00value7", "[ERR  ]bw detected as 7 which is out of range 8-9 \n\r"},
      {"bitwidth00value10", "[ERR  ]bw detected as 10 which is out of range 8-9 \n\r"},
      {"bitwidth05value8", "[ERR  ]hbid detected as 5 which is greater then 3 \n\r"},
      {"bitwidth00value", "[ERR  ]CM4 : sscanf failed (bitwidth)\n"},
      {"returnsize00value8", "[ERR  ]returnsize detected as 8 which is out of range 9-11 \n\r"},
      {"returnsize00value12", "[ERR  ]returnsize detected as 12 which is out of range 9-11 \n\r"},
      {"returnsize0value11", "[ERR  ]CM4 : missing returnsize value \n"},
      {"returnsizeg0value11", "[ERR  ]CM4 : sscanf failed (returnsize hbId)\n"},
  };
  // Each case starts with an empty trace, so its log is checked on its own.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    core::trace_reset();
    command(c.text);
    // Every command is echoed first, even one that is refused.
    EXPECT_THAT(trace(), HasSubstr(std::string("[INFO ]Msg received on VIRTUAL UART0 channel: ") + c.text + " \n\r"));
    EXPECT_THAT(trace(), HasSubstr(c.log));
    expect_boot_settings();
    // No refused command may stop the firmware.
    EXPECT_FALSE(host::halted());
  }
}

TEST_F(CommandsTest, SettingsOfAStoppedUartAreOnlyStored) {
  command("baudrate03value115200");
  // 8000000 is accepted, unlike 13000000 in the test above.
  command("baudrate00value8000000");
  command("bitwidth01value8");
  command("returnsize02value11");
  EXPECT_THAT(trace(), HasSubstr("[INFO ]baudrate received \n\r"));
  EXPECT_THAT(trace(), HasSubstr("[INFO ]bitwidth received \n\r"));
  EXPECT_THAT(trace(), HasSubstr("[INFO ]returnsize received \n\r"));
  EXPECT_THAT(trace(), Not(HasSubstr("ERR")));

  EXPECT_EQ(core::shared.uart_settings[3].baud, 115200U);
  EXPECT_EQ(core::shared.uart_settings[0].baud, 8000000U);
  // Setting 8 bits switches both DMA sides to byte transfers.
  EXPECT_EQ(core::shared.uart_settings[1].word_length, WordLength::Bits8);
  EXPECT_EQ(core::shared.uart_settings[1].dma_mem_size, DmaDataSize::Byte);
  EXPECT_EQ(core::shared.uart_settings[1].dma_periph_size, DmaDataSize::Byte);
  EXPECT_EQ(core::shared.return_size, 11);
  // Without start, no UART is initialised.
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    EXPECT_FALSE(uart(hbid).initialised()) << hbid;
  }
}

TEST_F(CommandsTest, StartRunsEveryUartWithItsStoredSettings) {
  command("baudrate02value115200");
  command("bitwidth02value8");
  command("startx");
  EXPECT_THAT(trace(), HasSubstr("[INFO ]start received\n\r"));
  EXPECT_TRUE(core::shared.started);
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    SCOPED_TRACE(hbid);
    const hal::UartConfig config = uart(hbid).config();
    EXPECT_TRUE(uart(hbid).receiving());
    EXPECT_TRUE(uart(hbid).dma_irq_enabled());
    // Only board 2 got new settings; the others keep the boot ones.
    EXPECT_EQ(config.baud, hbid == 2 ? 115200U : BOOT_BAUD);
    EXPECT_EQ(config.word_length, hbid == 2 ? WordLength::Bits8 : WordLength::Bits9);
    EXPECT_EQ(config.dma_periph_size, hbid == 2 ? DmaDataSize::Byte : DmaDataSize::HalfWord);
    // Two responses: bytes in 8-bit mode, words in 9-bit mode.
    EXPECT_EQ(uart(hbid).receive_words(), hbid == 2 ? 20 : 10);
  }
}

TEST_F(CommandsTest, SecondStartRestartsEveryUartAndEmptiesTheLocalRings) {
  start_bridge();
  set_ctrl(Ctrl::rx_wr, 0, 5);
  set_ctrl(Ctrl::rx_rd, 0, 5);
  // Linux's ring is full, so the response stays in the local ring.
  set_ctrl(Ctrl::rx_rd, 0, 6);
  // An 11-byte response, matching the default return size of start_bridge.
  const std::uint8_t response[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  uart(0).receive_bytes(response);
  run();
  // The response must be waiting in the local ring before the restart.
  ASSERT_NE(core::shared.channels[0].rx_ring_wr.load(), core::shared.channels[0].rx_ring_rd.load());

  command("start");
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    // Each UART is initialised a second time.
    EXPECT_EQ(uart(hbid).init_count(), 2U) << hbid;
  }
  // The restart empties the local ring and leaves Linux's write index as it was.
  EXPECT_EQ(core::shared.channels[0].rx_ring_wr.load(), core::shared.channels[0].rx_ring_rd.load());
  EXPECT_EQ(ctrl(Ctrl::rx_wr, 0), 5U);
  EXPECT_THAT(trace(), HasSubstr("[INFO ]HAL_UART_AbortCpltCallback e: 0, s: 1\r\n"));
}

TEST_F(CommandsTest, StopTakesTheUartsDownAndKeepsEverythingElse) {
  start_bridge();
  command("stop");
  EXPECT_THAT(trace(), HasSubstr("[INFO ]stop received \n\r"));
  EXPECT_FALSE(core::shared.started);
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    EXPECT_FALSE(uart(hbid).initialised()) << hbid;
    EXPECT_FALSE(uart(hbid).dma_irq_enabled()) << hbid;
    // Stop leaves the stored settings as they were, here the 8 bits that start_bridge set.
    EXPECT_EQ(core::shared.uart_settings[hbid].word_length, WordLength::Bits8) << hbid;
  }
  // Buffer mappings made by map_buffers survive the stop.
  EXPECT_NE(core::shared.sdb_buffers[0].addr, 0U);
}

TEST_F(CommandsTest, SettingsOfARunningUartRestartItAtOnce) {
  start_bridge();
  const std::uint32_t tick = hal::tick_ms();
  command("baudrate01value115200");
  EXPECT_EQ(uart(1).config().baud, 115200U);
  EXPECT_EQ(uart(1).init_count(), 2U);
  EXPECT_TRUE(uart(1).receiving());
  // Restarting the running UART takes 30 ms of tick time.
  EXPECT_EQ(hal::tick_ms() - tick, 30U);
  // The other UARTs are left alone.
  EXPECT_EQ(uart(0).init_count(), 1U);
}

TEST_F(CommandsTest, StopWaitsForTheFrameOnTheLine) {
  start_bridge();
  const std::uint8_t frame[] = {0x55, 0xAA, 0x52};
  write_slot(0, frame);
  run();
  ASSERT_TRUE(uart(0).transmitting());
  // The transmission completes only when stop idles while waiting, so stop must wait for it.
  host::set_idle_hook([] { uart(0).complete_transmit(); });
  command("stop");
  EXPECT_FALSE(uart(0).initialised());
  // The frame was sent in full before the UART was taken down.
  EXPECT_EQ(uart(0).take_sent().size(), 1U);
}

} // namespace
} // namespace portwright::test
