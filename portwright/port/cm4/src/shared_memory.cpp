// Addresses Linux hands over are the co-processor's own bus addresses.

#include "portwright_hal/shared_memory.hpp"

namespace portwright::hal {
namespace {

struct Window {
  std::uint64_t begin;
  std::uint64_t end;
};

// The rpmsg shared memory, and the DDR where Linux allocates the shared data buffers. Nothing else: not the
// firmware's own code and data, not the core's private peripherals above the DDR.
constexpr Window WINDOWS[] = {
    {0x10040000, 0x10050000},
    {0xC0000000, 0xE0000000},
};

} // namespace

void *shm_translate(std::uint32_t addr, std::uint32_t len) {
  const std::uint64_t end = std::uint64_t{addr} + len;
  for (const Window &window : WINDOWS) {
    if (addr >= window.begin && end <= window.end) {
      return reinterpret_cast<void *>(static_cast<std::uintptr_t>(addr));
    }
  }
  return nullptr;
}

} // namespace portwright::hal
