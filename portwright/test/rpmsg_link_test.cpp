// The firmware behind its own rpmsg remote, with Linux's side played by LinuxMaster.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "firmware_fixture.hpp"
#include "linux_master.hpp"
#include "portwright_core/firmware.hpp"
#include "portwright_core/sdb.hpp"
#include "portwright_core/shared_state.hpp"
#include "portwright_core/trace.hpp"
#include "portwright_hal/shared_memory.hpp"
#include "portwright_host/ipc.hpp"
#include "portwright_host/shared_memory.hpp"
#include "portwright_host/system.hpp"
#include "portwright_host/timer.hpp"
#include "portwright_host/uart.hpp"
#include "portwright_rpmsg/openamp.hpp"

namespace portwright::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Copies the log up to its first terminator, so text behind a wrap's terminator is not seen.
std::string trace() { return core::cm4_log; }

class RpmsgLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The host and core are reset before LinuxMaster is built, since its constructor chooses the
    // link, maps memory and installs the idle hook on the fresh host.
    host::reset();
    core::reset();
    master_.emplace();
  }
  void TearDown() override { host::reset(); }

  // Boots the firmware and reads its announcements.
  void boot() {
    core::boot();
    const std::vector<Announcement> announced = master_->announcements();
    // The sdb channel is announced first and the tty second; their addresses are kept for the
    // tests' messages.
    ASSERT_EQ(announced.size(), 2U);
    sdb_addr_ = announced[0].addr;
    tty_addr_ = announced[1].addr;
  }

  // One message per loop pass, waiting for a free buffer as Linux does.
  void send(std::uint32_t dst, std::string_view payload) {
    // A failed send means no free buffer: one firmware pass and a reclaim free some. After three
    // failed passes the assertion ends the helper.
    for (int pass = 0; !master_->send(dst, payload); ++pass) {
      ASSERT_LT(pass, 3);
      core::loop_once();
      master_->reclaim();
    }
  }

  void run(int passes = 1) {
    for (int i = 0; i < passes; ++i) {
      core::loop_once();
    }
  }

  std::optional<LinuxMaster> master_;
  std::uint32_t sdb_addr_ = 0;
  std::uint32_t tty_addr_ = 0;
};

TEST_F(RpmsgLinkTest, BootWaitsForLinuxThenAnnouncesBothEndpoints) {
  master_->ready_after(3);
  core::boot();
  // The boot spin waits ran the idle hook at least three turns before Linux marked the device
  // ready.
  EXPECT_GE(master_->waited(), 3U);

  const std::vector<RpmsgMessage> messages = master_->receive();
  ASSERT_EQ(messages.size(), 2U);
  const char *names[] = {"rpmsg-sdb-channel", "rpmsg-tty"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const RpmsgMessage &message = messages[i];
    // Endpoints get addresses from 0x400 up, in the order they are created.
    EXPECT_EQ(message.src, 0x400 + i);
    EXPECT_EQ(message.dst, rpmsg::NS_ADDR);
    // 40 bytes: a 32-byte name, then a 4-byte address and 4-byte flags.
    ASSERT_EQ(message.payload.size(), 40U);
    char name[32] = {};
    std::memcpy(name, message.payload.data(), sizeof name);
    EXPECT_STREQ(name, names[i]);
    std::uint32_t addr = 0;
    std::uint32_t flags = 1;
    std::memcpy(&addr, message.payload.data() + 32, 4);
    std::memcpy(&flags, message.payload.data() + 36, 4);
    EXPECT_EQ(addr, 0x400 + i);
    EXPECT_EQ(flags, rpmsg::NS_CREATE);
  }
  // Two signals on channel 0, matching the two announcements.
  EXPECT_EQ(master_->signals(0), 2U);
  EXPECT_THAT(trace(), Not(HasSubstr("[ERR")));
}

TEST_F(RpmsgLinkTest, LinuxReadsTheLogThroughTheTraceEntry) {
  boot();
  const rpmsg::TraceEntry &entry = LinuxMaster::table().trace;
  EXPECT_EQ(entry.da, host::TRACE_BUS_ADDRESS);
  EXPECT_EQ(entry.len, 2048U);
  EXPECT_STREQ(entry.name, "cm4_log");
  // The trace entry's device address translates back to the firmware's own log buffer.
  const auto *log = static_cast<const char *>(hal::shm_translate(entry.da, entry.len));
  ASSERT_EQ(log, core::cm4_log);
  EXPECT_THAT(std::string(log), HasSubstr("[INFO ]Cortex-M4 boot successful with STM32Cube FW version: v1.6.0 \r\n"));
}

// Linux drives the whole bridge over the link: buffer maps on one channel, settings and "start" on the other;
// a chip frame goes out of the board's UART and the response comes back through the shared ring.
TEST_F(RpmsgLinkTest, CommandsAndBufferMapsOverTheLinkDriveTheBridge) {
  boot();
  constexpr std::uint32_t base = 0x20000000;
  // A 4096-byte control block, 8 transmit slots of 128 bytes and 64 records of 16 bytes, mapped
  // one after another at base.
  std::vector<std::uint8_t> sdb(4096 + 8 * 128 + 64 * 16, 0);
  ASSERT_TRUE(host::map_shared(base, sdb));
  send(sdb_addr_, "init");
  send(sdb_addr_, map_message(0, base, 4096));
  send(sdb_addr_, map_message(1, base + 4096, 8 * 128));
  send(sdb_addr_, map_message(2, base + 4096 + 8 * 128, 64 * 16));
  send(tty_addr_, "bitwidth00value8");
  // With a return size of 11, each response of 11 bytes fills one record.
  send(tty_addr_, "returnsize00value11");
  send(tty_addr_, "start");
  run();
  EXPECT_EQ(core::shared.sdb_buffers[2].addr, base + 4096 + 8 * 128);
  EXPECT_THAT(trace(), HasSubstr("[INFO ]start received\n\r"));

  std::uint8_t *slot = sdb.data() + 4096;
  const std::uint8_t frame[] = {0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A};
  slot[0] = sizeof frame;
  std::memcpy(slot + 2, frame, sizeof frame);
  // Control block word 4 is board 0's tx_wr; raising it to 1 queues slot 0.
  reinterpret_cast<std::uint32_t *>(sdb.data())[4] = 1; // tx_wr of board 0
  run();
  host::FakeUart uart(core::BOARDS[0].uart);
  const auto sent = uart.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_THAT(sent[0], ElementsAre(0x55, 0xAA, 0x52, 0x05, 0x00, 0x00, 0x0A));

  std::uint8_t response[11];
  for (std::uint8_t i = 0; i < sizeof response; ++i) {
    response[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  EXPECT_EQ(uart.receive_bytes(response), sizeof response);
  run();
  EXPECT_EQ(reinterpret_cast<std::uint32_t *>(sdb.data())[12], 1U); // rx_wr of board 0
  // Record 0 starts right after the control block and the 8 slots.
  EXPECT_EQ(std::memcmp(sdb.data() + 4096 + 8 * 128, response, sizeof response), 0);

  // Every buffer Linux sent came back, and Linux heard of it.
  master_->reclaim();
  // All NUM transmit buffers came back to Linux.
  EXPECT_EQ(master_->free_tx_buffers(), LinuxMaster::NUM);
  EXPECT_GE(master_->signals(1), 1U);
  EXPECT_THAT(trace(), Not(HasSubstr("[ERR")));
}

// Linux's driver sends one map message per buffer, back to back; more messages than the ring has buffers
// only wait for buffers to come back, and nothing is lost.
TEST_F(RpmsgLinkTest, BurstOfMapMessagesArrivesWhole) {
  boot();
  send(sdb_addr_, "init");
  run();
  // "init" used one buffer, and it came back after one pass.
  ASSERT_EQ(master_->reclaim(), 1U);

  // A full ring's worth between two polls: all delivered by one pass, in order.
  for (unsigned id = 0; id < LinuxMaster::NUM; ++id) {
    // Sent without signals, so all 16 wait; the 17th send fails because no head is free.
    ASSERT_TRUE(master_->send(sdb_addr_, map_message(id, 0x30000000 + id * 0x1000, 0x1000), false));
  }
  EXPECT_FALSE(master_->send(sdb_addr_, "UB00"));
  // One signal delivers all 16 in a single pass.
  master_->signal_messages();
  run();
  EXPECT_EQ(master_->reclaim(), LinuxMaster::NUM);
  for (unsigned id = 0; id < LinuxMaster::NUM; ++id) {
    EXPECT_EQ(core::shared.sdb_buffers[id].addr, 0x30000000 + id * 0x1000) << id;
  }

  // Three times as many: later maps of an id replace earlier ones.
  for (unsigned i = 0; i < 3 * LinuxMaster::NUM; ++i) {
    // 48 maps over 16 ids; id n is mapped last by i = 32 + n, so its address is 0x40000000 + (32 +
    // n) * 0x1000.
    send(sdb_addr_, map_message(i % LinuxMaster::NUM, 0x40000000 + i * 0x1000, 0x2000));
  }
  run();
  for (unsigned id = 0; id < LinuxMaster::NUM; ++id) {
    EXPECT_EQ(core::shared.sdb_buffers[id].addr, 0x40000000 + (2 * LinuxMaster::NUM + id) * 0x1000) << id;
    EXPECT_EQ(core::shared.sdb_buffers[id].len, 0x2000U);
  }
  EXPECT_THAT(trace(), Not(HasSubstr("[ERR")));
}

TEST_F(RpmsgLinkTest, LinuxMayWaiveTheReleaseSignal) {
  boot();
  const unsigned before = master_->signals(1);
  // The firmware still hands the buffer back but does not signal channel 1.
  master_->suppress_release_signals();
  send(tty_addr_, "stop");
  run();
  EXPECT_EQ(master_->reclaim(), 1U);
  EXPECT_EQ(master_->signals(1), before);
  EXPECT_THAT(trace(), HasSubstr("[INFO ]stop received \n\r"));
}

// Whatever Linux gets wrong is logged, the buffer given back where there is one, and the link goes on.
TEST_F(RpmsgLinkTest, BadBuffersFromLinuxAreLoggedAndTheLinkGoesOn) {
  struct Case {
    const char *what;
    std::uint16_t head;
    std::uint64_t addr;
    std::uint32_t len;
    std::uint32_t dst;
    std::uint16_t header_len;
    const char *error;
    bool handed_back;
  };
  // Linux's transmit buffer for head 0, just past the NUM receive buffers.
  const std::uint64_t buffer_0 = LinuxMaster::BUFFERS + LinuxMaster::NUM * LinuxMaster::BUFFER_SIZE;
  // 0x999 is 2457 in decimal. Head 16 equals NUM, so no descriptor is read and no buffer returns.
  const Case cases[] = {
      {"header longer than the descriptor", 0, buffer_0, 20, 0, 100,
       "[ERR  ]rpmsg: message of 100 bytes in a buffer of 20\r\n", true},
      {"buffer outside the shared memory", 1, 0x20000000, 64, 0, 4,
       "[ERR  ]rpmsg: vring 1 buffer 1 lies outside the shared memory\r\n", true},
      {"buffer running past the shared memory", 2, rpmsg::SHM_ADDR + rpmsg::SHM_SIZE - 8, 64, 0, 4,
       "[ERR  ]rpmsg: vring 1 buffer 2 lies outside the shared memory\r\n", true},
      {"address above 4 GiB", 3, 0x100000000ULL + buffer_0, 64, 0, 4,
       "[ERR  ]rpmsg: vring 1 buffer 3 lies outside the shared memory\r\n", true},
      {"unknown destination", 4, buffer_0 + 4 * LinuxMaster::BUFFER_SIZE, 20, 0x999, 4,
       "[ERR  ]rpmsg: no endpoint at address 2457\r\n", true},
      {"descriptor out of range", 16, 0, 0, 0, 0, "[ERR  ]rpmsg: vring 1 offers a descriptor out of range\r\n", false},
  };
  boot();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    core::trace_reset();
    if (c.head < LinuxMaster::NUM) {
      // A dst of 0 means the tty endpoint; the header goes into the head's buffer before the raw
      // descriptor points at it.
      const rpmsg::MessageHeader header{LinuxMaster::LINUX_ADDR, c.dst == 0 ? tty_addr_ : c.dst, 0, c.header_len, 0};
      std::memcpy(master_->tx_buffer(c.head).data(), &header, sizeof header);
    }
    master_->offer_raw(c.head, c.addr, c.len);
    // A valid "stop" after each bad buffer shows the link still delivers.
    ASSERT_TRUE(master_->send(tty_addr_, "stop"));
    run();
    EXPECT_THAT(trace(), HasSubstr(c.error));
    EXPECT_THAT(trace(), HasSubstr("[INFO ]stop received \n\r"));
    // Two buffers come back when the bad one is handed back as well as "stop", one when only
    // "stop" is.
    EXPECT_EQ(master_->reclaim(), c.handed_back ? 2U : 1U);
  }
}

TEST_F(RpmsgLinkTest, EndpointsExchangeMessagesBothWays) {
  boot();
  rpmsg::Endpoint echo{};
  // Sends whatever arrives straight back to the sender.
  const auto reply = [](rpmsg::Endpoint &endpoint, const void *data, std::uint32_t len, std::uint32_t, void *) {
    return rpmsg::openamp_send(endpoint, data, len);
  };
  ASSERT_EQ(rpmsg::openamp_create_endpoint(echo, "echo", rpmsg::ADDR_ANY, reply, nullptr), 0);
  const std::vector<Announcement> announced = master_->announcements();
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0].name, "echo");
  // The third endpoint after 0x400 and 0x401 gets 0x402.
  EXPECT_EQ(announced[0].addr, 0x402U);

  // The endpoint learns its destination from Linux's first message.
  EXPECT_EQ(rpmsg::openamp_send(echo, "early", 5), rpmsg::code(rpmsg::Error::NotFound));
  ASSERT_TRUE(master_->send(echo.addr, "ping"));
  run();
  const std::vector<RpmsgMessage> replies = master_->receive();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].src, 0x402U);
  EXPECT_EQ(replies[0].dst, LinuxMaster::LINUX_ADDR);
  EXPECT_EQ(replies[0].text(), "ping");
  EXPECT_EQ(master_->reclaim(), 1U);

  // A payload that does not fit Linux's buffer is refused, not cut.
  const std::string big(LinuxMaster::BUFFER_SIZE, 'x');
  EXPECT_EQ(rpmsg::openamp_send(echo, big.data(), static_cast<std::uint32_t>(big.size())),
            rpmsg::code(rpmsg::Error::TooLong));
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]rpmsg: 512 bytes do not fit a buffer of 512\r\n"));
}

TEST_F(RpmsgLinkTest, LinuxWithdrawingAServiceUnbindsItsEndpoint) {
  boot();
  // Static so the capture-less unbind lambda can reach it; it is reset each run.
  static int unbound = 0;
  unbound = 0;
  rpmsg::Endpoint endpoint{};
  const auto ignore = [](rpmsg::Endpoint &, const void *, std::uint32_t, std::uint32_t, void *) { return 0; };
  ASSERT_EQ(rpmsg::openamp_create_endpoint(endpoint, "svc", 0x777, ignore, [](rpmsg::Endpoint &) { ++unbound; }), 0);
  rpmsg::NsMessage destroy{};
  std::strcpy(destroy.name, "svc");
  destroy.addr = 0x777;
  destroy.flags = rpmsg::NS_DESTROY;
  // The destroy message goes to the name-service address as the raw bytes of the structure.
  ASSERT_TRUE(master_->send(rpmsg::NS_ADDR, {reinterpret_cast<const char *>(&destroy), sizeof destroy}));
  run();
  EXPECT_EQ(unbound, 1);
  EXPECT_EQ(endpoint.dest_addr, rpmsg::ADDR_ANY);
}

// A mailbox that refused its activation used to leave no trace: the link then never delivered anything.
TEST_F(RpmsgLinkTest, MailboxActivationFailureIsLoggedWithItsCode) {
  // Only the next mailbox activation fails; boot goes on and does not halt.
  host::refuse_next(host::Op::MailboxActivate);
  boot();
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]MAILBOX_Init: ch_1 RX fail\n"));
  EXPECT_THAT(trace(), HasSubstr("[ERR  ]openamp_init: MAILBOX_Init failed (-1)\r\n"));
  EXPECT_THAT(trace(), Not(HasSubstr("openamp_init failed")));
}

TEST(RpmsgLinkDownTest, ALinkThatNeverCameUpIsToldFromASilentBoard) {
  struct Case {
    const char *what;
    bool map_memory;
    std::uint32_t vring1;
    std::uint16_t receive_buffers;
    std::vector<std::string> log;
  };
  // Each case stops the link at a different point: no mapping, a vring too close to the end of the
  // shared memory, a vring 4 bytes off its 16-byte alignment, or no receive buffer for the 40-byte
  // announcement.
  const Case cases[] = {
      {"shared memory unmapped",
       false,
       LinuxMaster::VRING1,
       LinuxMaster::NUM,
       {"[ERR  ]openamp_init: shared memory STM32_SHM not reachable\r\n", "[ERR  ]openamp_init failed (-2)\r\n",
        "[ERR  ]rpmsg: no device for endpoint rpmsg-sdb-channel\r\n"}},
      {"vring outside the shared memory",
       true,
       rpmsg::SHM_ADDR + rpmsg::SHM_SIZE - 0x100,
       LinuxMaster::NUM,
       {"[ERR  ]openamp_init: vring 1 at 1004ff00 (16 entries, align 16) unusable\r\n",
        "[ERR  ]openamp_init failed (-3)\r\n", "[ERR  ]rpmsg: no device for endpoint rpmsg-sdb-channel\r\n"}},
      {"vring misaligned",
       true,
       LinuxMaster::VRING1 + 4,
       LinuxMaster::NUM,
       {"[ERR  ]openamp_init: vring 1 at 10041004 (16 entries, align 16) unusable\r\n",
        "[ERR  ]openamp_init failed (-3)\r\n"}},
      {"no buffer for the announcement",
       true,
       LinuxMaster::VRING1,
       0,
       {"[ERR  ]rpmsg: no buffer from Linux for 40 bytes\r\n",
        "[ERR  ]rpmsg: announcing endpoint rpmsg-sdb-channel failed (-4)\r\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host::reset();
    core::reset();
    // Built after the resets for each case; with map_memory false the shared memory stays
    // unmapped.
    LinuxMaster master(c.map_memory);
    master.receive_buffers(c.receive_buffers);
    // Replaces the vring 1 address the constructor wrote, before the firmware reads the table.
    LinuxMaster::table().vdev.vring[1].da = c.vring1;
    // Every case ends in a halt, which the host port raises as Halted.
    EXPECT_THROW(core::boot(), host::Halted);
    for (const std::string &line : c.log) {
      EXPECT_THAT(trace(), HasSubstr(line));
    }
    EXPECT_THAT(trace(), HasSubstr("[ERR  ]RPMSG_HDR_Init failed.\n"));
  }
  // The last case's LinuxMaster is gone, so the host is reset before other tests run.
  host::reset();
}

} // namespace
} // namespace portwright::test
