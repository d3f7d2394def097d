#pragma once
// The shared memory "STM32_SHM" in which Linux places the vrings and the rpmsg buffers. Ring and buffer
// addresses are Linux's bus addresses, which are the firmware's own; every access to them goes through
// shm_at, so nothing outside the window is ever touched on Linux's word.

#include <cstdint>

namespace portwright::rpmsg {

inline constexpr std::uint32_t SHM_ADDR = 0x10040000;
inline constexpr std::uint32_t SHM_SIZE = 0x10000;

// Where [addr, addr + len) lies here, or nullptr when it is not wholly inside the window.
[[nodiscard]] std::uint8_t *shm_at(std::uint64_t addr, std::uint32_t len);

} // namespace portwright::rpmsg
