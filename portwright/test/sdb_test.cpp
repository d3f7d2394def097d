/*
 * Drives the firmware's SDB endpoint through the shared fixture and checks the buffer table in
 * shared state after each message. A map message is "MB", a two-digit hex index, then "A" with
 * eight hex address digits and "L" with eight hex length digits; "UB" with an index unmaps, and
 * "init" or "deinit" reset the table. A refused message must leave every entry untouched, and
 * queued messages take effect in the order they were posted.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "portwright_core/channel.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_host/ipc.hpp"

namespace portwright::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using SdbTest = FirmwareTest;

// An entry counts as mapped by its address alone, so a zero address means unmapped.
bool mapped(unsigned id) { return core::shared.sdb_buffers[id].addr != 0; }

// The expected masks are the length divided by 16, less one, and divided by 128, less one:
// 0x400000 gives 0x3FFFF and 0x7FFF, and 0x1000 gives 0xFF. A second map of the same index
// replaces the entry.
TEST_F(SdbTest, MapMessageFillsTheEntryWithItsMasks) {
  sdb("MB03A20001000L00400000");
  const core::SdbBuffer &entry = core::shared.sdb_buffers[3];
  EXPECT_EQ(entry.addr, 0x20001000U);
  EXPECT_EQ(entry.len, 0x400000U);
  EXPECT_EQ(entry.rec_mask, 0x3FFFFU);
  EXPECT_EQ(entry.slot_mask, 0x7FFFU);
  EXPECT_EQ(trace(), "");

  sdb("MB03A20002000L00001000");
  EXPECT_EQ(core::shared.sdb_buffers[3].addr, 0x20002000U);
  EXPECT_EQ(core::shared.sdb_buffers[3].rec_mask, 0xFFU);
}

TEST_F(SdbTest, RefusedMessagesChangeNothing) {
  struct Case {
    const char *message;
    const char *log;
  };
  // Offsets count from the start of the message: "MB03" takes 0 to 3, the address tag 4, its
  // digits 5 to 12, the length tag 13 and its digits 14 to 21. So the 'A' in the first case sits
  // at 12 and the 'F' in the second at 21.
  const Case cases[] = {
      {"MB03A2000100AL00000400", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong address digit:A at offset:12\n"},
      {"MB03A20001000L0000040F", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong length digit:F at offset:21\n"},
      // Address and length digits are checked in turn: the length's second digit comes before the address's
      // fourth.
      {"MB03A200x1000L0Z000400", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong length digit:Z at offset:15\n"},
      {"MB03X20001000L00000400", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong buffer address tag:X instead of:A\n"},
      {"MB03A20001000K00000400", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong buffer length tag:K instead of:L\n"},
      {"UB10", "[ERR  ]CM4 : treatSDBEvent ERROR wrong buffer index (bufId): 16\n"},
      {"UX05", "[ERR  ]CM4 : treatSDBEvent ERROR wrong buffer command:U\n"},
      {"ZB05", "[ERR  ]CM4 : treatSDBEvent ERROR wrong command:Z\n"},
      {"MBzzA20001000L00000400", "[ERR  ]CM4 : sscanf failed (bufId)\n"},
      // A short message is not completed with what the previous one left in the buffer.
      {"MB05", "[ERR  ]CM4 : treatSDBMapEvent ERROR wrong buffer address tag: instead of:A\n"},
      // Lengths the ring masks cannot describe, and addresses the control words cannot use.
      {"MB03A20001000L00000300",
       "[ERR  ]CM4 : treatSDBMapEvent ERROR unusable buffer address:20001000 length:00000300\n"},
      {"MB03A20001000L00000040",
       "[ERR  ]CM4 : treatSDBMapEvent ERROR unusable buffer address:20001000 length:00000040\n"},
      {"MB03A20001000L00000000",
       "[ERR  ]CM4 : treatSDBMapEvent ERROR unusable buffer address:20001000 length:00000000\n"},
      {"MB03A20001002L00000400",
       "[ERR  ]CM4 : treatSDBMapEvent ERROR unusable buffer address:20001002 length:00000400\n"},
      {"MB03Afffff000L00100000",
       "[ERR  ]CM4 : treatSDBMapEvent ERROR unusable buffer address:fffff000 length:00100000\n"},
  };
  // Each case starts from a reset table with only index 4 mapped. The checks show that a refused
  // message neither maps its own index (3 or 5) nor disturbs the entry already there.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    sdb("init");
    sdb("MB04A20009000L00000400");
    core::trace_reset();
    sdb(c.message);
    EXPECT_THAT(trace(), HasSubstr(c.log));
    EXPECT_FALSE(mapped(3));
    EXPECT_FALSE(mapped(5));
    EXPECT_EQ(core::shared.sdb_buffers[4].addr, 0x20009000U);
  }
}

// Indices are hex, so 0f and 0e are entries 15 and 14; unmapping one leaves the other mapped.
TEST_F(SdbTest, UnmapClearsOneEntry) {
  sdb("MB0fA20001000L00000400");
  sdb("MB0eA20002000L00000400");
  sdb("UB0f");
  EXPECT_FALSE(mapped(15));
  EXPECT_TRUE(mapped(14));
  EXPECT_THAT(trace(), HasSubstr("[INFO ]CM4 : treatSDBUnmapEvent unmap 15\n"));
}

// All seven maps are queued before a single run, so none may be lost while several wait at once.
TEST_F(SdbTest, EveryMessageOfABurstIsApplied) {
  for (unsigned id = 0; id < 7; ++id) {
    ASSERT_TRUE(host::post_message(core::SDB_ENDPOINT, map_message(id, 0x20000000 + id * 0x1000, 0x1000)));
  }
  run();
  for (unsigned id = 0; id < 7; ++id) {
    EXPECT_EQ(core::shared.sdb_buffers[id].addr, 0x20000000 + id * 0x1000) << id;
  }
  EXPECT_THAT(trace(), Not(HasSubstr("ERR")));
}

// The reset posted between the two maps undoes only the map queued before it; the map after it
// survives.
TEST_F(SdbTest, InitAndDeinitUndoMapsStillWaiting) {
  for (const char *reset : {"init", "deinit"}) {
    SCOPED_TRACE(reset);
    core::trace_reset();
    ASSERT_TRUE(host::post_message(core::SDB_ENDPOINT, "MB01A20001000L00000400"));
    ASSERT_TRUE(host::post_message(core::SDB_ENDPOINT, reset));
    ASSERT_TRUE(host::post_message(core::SDB_ENDPOINT, "MB02A20002000L00000400"));
    run();
    EXPECT_FALSE(mapped(1));
    EXPECT_TRUE(mapped(2));
    EXPECT_THAT(trace(), Not(HasSubstr("ERR")));
  }
}

// A running bridge keeps its started flag and its initialised UART through "init". A frame written
// to slot 0 afterwards is not transmitted.
TEST_F(SdbTest, InitWhileRunningStopsThePumpsOnly) {
  start_bridge();
  sdb("init");
  EXPECT_THAT(trace(), HasSubstr("[INFO ]init received on SDB0\n\r"));
  for (unsigned id = 0; id < core::SDB_BUFFER_COUNT; ++id) {
    EXPECT_FALSE(mapped(id)) << id;
  }
  EXPECT_TRUE(core::shared.started);
  EXPECT_TRUE(uart(0).initialised());

  const std::uint8_t frame[] = {0x55, 0xAA};
  write_slot(0, frame);
  run();
  EXPECT_TRUE(uart(0).take_sent().empty());
}

// Unlike "init", "deinit" also clears the started flag and leaves every board's UART uninitialised
// with its DMA interrupt off.
TEST_F(SdbTest, DeinitClearsTheTableAndStopsTheBridge) {
  start_bridge();
  sdb("deinit");
  EXPECT_THAT(trace(), HasSubstr("[INFO ]deinit received on SDB0\n\r"));
  EXPECT_FALSE(mapped(0));
  EXPECT_FALSE(core::shared.started);
  for (unsigned hbid = 0; hbid < core::BOARD_COUNT; ++hbid) {
    EXPECT_FALSE(uart(hbid).initialised()) << hbid;
    EXPECT_FALSE(uart(hbid).dma_irq_enabled()) << hbid;
  }
}

} // namespace
} // namespace portwright::test
