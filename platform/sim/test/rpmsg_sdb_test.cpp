#include <cstdint>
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

} // namespace
} // namespace platform_sim
