/*
 * Lets tests map caller-owned memory at 32-bit bus addresses so that shm_translate turns a bus
 * address and length into a host pointer. map_shared accepts a region only when it is word-aligned
 * on both sides, ends within 4 GiB and overlaps no mapped one, and unmap_shared drops regions by
 * start address. One mutex guards the list for all three calls.
 */
#include "portwright_host/shared_memory.hpp"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <vector>

#include "internal.hpp"
#include "portwright_hal/shared_memory.hpp"

namespace portwright::host {
namespace {

constexpr std::uint64_t ADDRESS_SPACE = std::uint64_t{1} << 32;

struct Region {
  std::uint64_t addr;
  std::uint64_t size;
  std::uint8_t *memory;
};

std::mutex mutex;
std::vector<Region> regions;

} // namespace

void reset_shared_memory() {
  std::lock_guard lock(mutex);
  regions.clear();
}

bool map_shared(std::uint32_t addr, std::span<std::uint8_t> memory) {
  const std::uint64_t end = std::uint64_t{addr} + memory.size();
  // The end is computed in 64 bits, so it cannot wrap: addr 0xFFFFFFF0 with 32 bytes ends at
  // 0x100000010 and is refused.
  if (memory.empty() || end > ADDRESS_SPACE || addr % 4 != 0 ||
      reinterpret_cast<std::uintptr_t>(memory.data()) % 4 != 0) {
    return false;
  }
  std::lock_guard lock(mutex);
  const bool overlaps = std::any_of(regions.begin(), regions.end(), [&](const Region &region) {
    return addr < region.addr + region.size && region.addr < end;
  });
  if (overlaps) {
    return false;
  }
  regions.push_back({addr, memory.size(), memory.data()});
  return true;
}

void unmap_shared(std::uint32_t addr) {
  std::lock_guard lock(mutex);
  std::erase_if(regions, [addr](const Region &region) { return region.addr == addr; });
}

} // namespace portwright::host

namespace portwright::hal {

void *shm_translate(std::uint32_t addr, std::uint32_t len) {
  std::lock_guard lock(host::mutex);
  for (const host::Region &region : host::regions) {
    // The whole range must lie in one region, so a range that crosses into an adjacent region
    // yields nullptr.
    if (addr >= region.addr && std::uint64_t{addr} + len <= region.addr + region.size) {
      return region.memory + (addr - region.addr);
    }
  }
  return nullptr;
}

} // namespace portwright::hal
