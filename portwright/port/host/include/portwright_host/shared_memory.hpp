#pragma once
// The firmware's view of memory shared with Linux on the host: the simulator (or a test) registers each
// piece of host memory under the 32-bit bus address by which Linux's map messages name it. The firmware
// reaches them through hal::shm_translate only. Any thread may register; memory must outlive its
// registration.

#include <cstdint>
#include <span>

namespace portwright::host {

// False when the region is empty, overlaps another, runs past 4 GiB, or either side is not 4-byte aligned.
bool map_shared(std::uint32_t addr, std::span<std::uint8_t> memory);

void unmap_shared(std::uint32_t addr);

} // namespace portwright::host
