#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "platform_sim/rpmsg_sdb.hpp"

namespace platform_sim {
namespace {

TEST(SimRpmsgSdbTest, TheDriverHooksHearOfEachOpeningAndSeeABufferUntilItsUnmapHookReturns) {
  auto sdb = std::make_shared<SimRpmsgSdb>();
  unsigned opened = 0;
  std::vector<std::size_t> seen_at_unmap;
  sdb->on_open([&] { ++opened; });
  sdb->on_unmap([&](std::int32_t index) { seen_at_unmap.push_back(sdb->buffer(index).size()); });

  auto device = sdb->open();
  EXPECT_EQ(opened, 1U);
  const auto event = platform::EventFd::create().value();
  ASSERT_TRUE(device->register_buffer(4, event));
  const auto buffer = device->map(8192);
  ASSERT_TRUE(buffer);
  ASSERT_TRUE(device->unmap(*buffer));
  EXPECT_EQ(seen_at_unmap, (std::vector<std::size_t>{8192}));
  EXPECT_TRUE(sdb->buffer(4).empty());
  EXPECT_EQ(sdb->unmapped(), (std::vector<std::int32_t>{4}));

  auto again = sdb->open();
  EXPECT_EQ(opened, 2U);
}

// A mapping lives until it is unmapped or the process ends, whatever becomes of the device: a task
// of a run that never unmapped may still look at its ring after the machine is gone.
TEST(SimRpmsgSdbTest, ABufferNeverUnmappedOutlivesTheDevice) {
  std::span<std::byte> buffer;
  {
    auto sdb = std::make_shared<SimRpmsgSdb>();
    auto device = sdb->open();
    const auto event = platform::EventFd::create().value();
    ASSERT_TRUE(device->register_buffer(0, event));
    auto mapped = device->map(4096);
    ASSERT_TRUE(mapped);
    buffer = *mapped;
    EXPECT_EQ(buffer[100], std::byte{0});
    buffer[100] = std::byte{0x5A};
  }
  EXPECT_EQ(buffer[100], std::byte{0x5A});
}

} // namespace
} // namespace platform_sim
