/*
 * Translates a bus range to a local pointer only when it lies wholly inside the shared memory
 * window, and returns null otherwise.
 */
#include "portwright_rpmsg/shm.hpp"

#include "portwright_hal/shared_memory.hpp"

namespace portwright::rpmsg {

std::uint8_t *shm_at(std::uint64_t addr, std::uint32_t len) {
  if (addr < SHM_ADDR || addr > SHM_ADDR + SHM_SIZE || len > SHM_ADDR + SHM_SIZE - addr) {
    return nullptr;
  }
  return static_cast<std::uint8_t *>(hal::shm_translate(static_cast<std::uint32_t>(addr), len));
}

} // namespace portwright::rpmsg
