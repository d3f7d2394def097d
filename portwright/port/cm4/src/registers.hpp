#pragma once
// Word access to the co-processor's peripheral registers. Addresses and bits are those of the chip; the names
// are ours.

#include <cstdint>

namespace portwright::cm4 {

[[nodiscard]] inline std::uint32_t read(std::uint32_t addr) {
  return *reinterpret_cast<volatile std::uint32_t *>(addr);
}

inline void write(std::uint32_t addr, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t *>(addr) = value;
}

// Read, clear the bits of `clear`, set those of `set`, write back.
inline void modify(std::uint32_t addr, std::uint32_t clear, std::uint32_t set) {
  write(addr, (read(addr) & ~clear) | set);
}

inline void data_barrier() { __asm volatile("dsb 0xF" ::: "memory"); }

inline void instruction_barrier() { __asm volatile("isb 0xF" ::: "memory"); }

} // namespace portwright::cm4
