#pragma once
// A global operator new that counts the allocations and the bytes asked for, so that a benchmark
// can say what its code costs the heap. Include it in exactly one file of a program.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<std::size_t> allocations{0};
inline std::atomic<std::size_t> allocated_bytes{0};
} // namespace bench

// GCC pairs every inlined delete with its new and flags the free() below as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
  bench::allocations.fetch_add(1, std::memory_order_relaxed);
  bench::allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void *p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
