#pragma once
// Memory shared with Linux. Linux names buffers by 32-bit addresses of the co-processor's bus; every access
// to them goes through this one translation.

#include <cstdint>

namespace portwright::hal {

// Where the bytes [addr, addr + len) can be read and written, or nullptr when they are not memory the
// firmware may touch.
[[nodiscard]] void *shm_translate(std::uint32_t addr, std::uint32_t len);

} // namespace portwright::hal
