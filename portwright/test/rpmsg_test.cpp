// The rpmsg layer's fixed formats and its mailbox glue.

#include <cstdint>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "portwright_core/trace.hpp"
#include "portwright_hal/mailbox.hpp"
#include "portwright_host/mailbox.hpp"
#include "portwright_host/system.hpp"
#include "portwright_rpmsg/mailbox.hpp"
#include "portwright_rpmsg/resource_table.hpp"
#include "portwright_rpmsg/virtqueue.hpp"

namespace portwright::test {
namespace {

using ::testing::HasSubstr;

TEST(ResourceTableTest, MatchesTheLoaderFormatByteForByte) {
  // clang-format off
  const std::uint8_t expected[140] = {
      0x01, 0, 0, 0,  0x02, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,  0x18, 0, 0, 0,  0x5C, 0, 0, 0,
      // virtio device: type, id, notify id, device features, guest features, config length
      0x03, 0, 0, 0,  0x07, 0, 0, 0,  0, 0, 0, 0,  0x01, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
      // status, vrings, reserved
      0x00, 0x02, 0, 0,
      // vring 0 and vring 1: device address, alignment, entries, notify id, reserved
      0xFF, 0xFF, 0xFF, 0xFF,  0x10, 0, 0, 0,  0x10, 0, 0, 0,  0, 0, 0, 0,  0, 0, 0, 0,
      0xFF, 0xFF, 0xFF, 0xFF,  0x10, 0, 0, 0,  0x10, 0, 0, 0,  0x01, 0, 0, 0,  0, 0, 0, 0,
      // trace buffer: type, device address, length, reserved, name
      0x02, 0, 0, 0,  0x00, 0x12, 0x02, 0x10,  0x00, 0x08, 0, 0,  0, 0, 0, 0,
      'c', 'm', '4', '_', 'l', 'o', 'g', 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
  };
  // clang-format on
  const rpmsg::ResourceTable table = rpmsg::make_resource_table(0x10021200);
  EXPECT_EQ(std::memcmp(&table, expected, sizeof expected), 0);

  rpmsg::ResourceTable *found = nullptr;
  std::uint32_t length = 0;
  rpmsg::resource_table_get(found, length);
  EXPECT_EQ(found, &rpmsg::resource_table);
  EXPECT_EQ(length, 140U);
}

TEST(VirtqueueTest, RingLayoutOfSixteenEntriesAlignedToSixteen) {
  EXPECT_EQ(rpmsg::vring_used_offset(16, 16), 304U);
  EXPECT_EQ(rpmsg::vring_size(16, 16), 438U);
  EXPECT_EQ(rpmsg::vring_size(256, 4096), 8192U + 6 + 8 * 256);
}

// Linux's offer index runs at most `num` ahead: one far beyond is passed over in one step.
TEST(VirtqueueTest, AnOfferIndexBeyondTheRingIsPassedOverAtOnce) {
  std::vector<std::uint8_t> ring(rpmsg::vring_size(16, 16));
  rpmsg::Virtqueue queue;
  queue.attach(ring.data(), 16, 16);
  const auto offer_index = [&ring](std::uint16_t index) { std::memcpy(ring.data() + 16 * 16 + 2, &index, 2); };
  rpmsg::VringBuffer buffer{};
  offer_index(1000);
  EXPECT_EQ(queue.peek(buffer), rpmsg::Virtqueue::Take::Bad);
  EXPECT_EQ(queue.peek(buffer), rpmsg::Virtqueue::Take::None);
  // Sixteen ahead is a full ring: taken entry by entry (all naming descriptor 0 here).
  offer_index(1016);
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(queue.take(buffer), rpmsg::Virtqueue::Take::Buffer) << i;
  }
  EXPECT_EQ(queue.peek(buffer), rpmsg::Virtqueue::Take::None);
}

class MailboxTest : public ::testing::Test {
protected:
  void SetUp() override {
    host::reset();
    core::trace_reset();
  }
  void TearDown() override { host::reset(); }
};

TEST_F(MailboxTest, NotifyRefusesAVringItDoesNotKnow) {
  EXPECT_EQ(rpmsg::mailbox_notify(nullptr, 2), -1);
  EXPECT_THAT(std::string(core::cm4_log), HasSubstr("[ERR  ]invalid vring (2)\r\n"));
  EXPECT_FALSE(host::mailbox_take(2));
}

TEST_F(MailboxTest, NotifyWaitsUntilLinuxHasTakenThePreviousSignal) {
  hal::mailbox_tx_signal(1);
  int turns = 0;
  host::set_idle_hook([&turns] {
    if (++turns == 3) {
      EXPECT_TRUE(host::mailbox_take(1));
    }
  });
  EXPECT_EQ(rpmsg::mailbox_notify(nullptr, 1), 0);
  EXPECT_EQ(turns, 3);
  EXPECT_TRUE(host::mailbox_take(1));
}

TEST_F(MailboxTest, PollReportsWhetherLinuxSignalledAnything) {
  rpmsg::RpmsgDevice device;
  ASSERT_EQ(rpmsg::MAILBOX_Init(), 0);
  EXPECT_TRUE(host::mailbox_rx_active(0));
  EXPECT_TRUE(host::mailbox_rx_active(1));
  EXPECT_EQ(rpmsg::mailbox_poll(device), -1);
  // Two signals before a poll count once; the channel is free again at once.
  EXPECT_TRUE(host::mailbox_signal(0));
  EXPECT_TRUE(host::mailbox_signal(0));
  EXPECT_EQ(rpmsg::mailbox_poll(device), 0);
  EXPECT_EQ(rpmsg::mailbox_poll(device), -1);
  EXPECT_TRUE(host::mailbox_signal(1));
  EXPECT_EQ(rpmsg::mailbox_poll(device), 0);
}

TEST_F(MailboxTest, ARefusedChannelIsNamedInTheLog) {
  host::refuse_next(host::Op::MailboxActivate);
  EXPECT_EQ(rpmsg::MAILBOX_Init(), -1);
  EXPECT_THAT(std::string(core::cm4_log), HasSubstr("[ERR  ]MAILBOX_Init: ch_1 RX fail\n"));
}

} // namespace
} // namespace portwright::test
