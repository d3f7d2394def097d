#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <span>
#include <string>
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

std::size_t open_descriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// A run's bridge, the way the daemon's comes and goes: seven buffers registered with eventfds of
// its own and mapped, then given back in one of the ways a run ends. The driver's references to
// the eventfds go with the buffers, or with the device: run after run, the count stays.
TEST(SimRpmsgSdbTest, TheDriverLetsTheEventfdsGoWithTheBuffersOrTheDevice) {
  enum class End { Unmapped, ClosedStillMapped, ClosedBeforeMapping };
  struct Case {
    std::string name;
    End end;
  };
  for (const auto &c : {Case{"unmapped, then closed", End::Unmapped},
                        Case{"closed with the buffers still mapped", End::ClosedStillMapped},
                        Case{"closed after a registration never mapped", End::ClosedBeforeMapping}}) {
    auto sdb = std::make_shared<SimRpmsgSdb>();
    const auto before = open_descriptors();
    for (int run = 0; run < 5; ++run) {
      auto device = sdb->open();
      std::vector<platform::EventFd> events;
      std::vector<std::span<std::byte>> mapped;
      for (std::int32_t index = 0; index < 7; ++index) {
        events.push_back(platform::EventFd::create().value());
        ASSERT_TRUE(device->register_buffer(index, events.back())) << c.name;
        if (c.end == End::ClosedBeforeMapping && index == 6) {
          break;
        }
        auto buffer = device->map(4096);
        ASSERT_TRUE(buffer) << c.name;
        mapped.push_back(*buffer);
      }
      if (c.end == End::Unmapped) {
        for (auto it = mapped.rbegin(); it != mapped.rend(); ++it) {
          ASSERT_TRUE(device->unmap(*it)) << c.name;
        }
      }
      events.clear();
      device.reset();
      EXPECT_EQ(open_descriptors(), before) << c.name << ", run " << run + 1;
    }
  }
}

} // namespace
} // namespace platform_sim
