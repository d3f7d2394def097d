// From reset to main: the floating-point unit on, the data region copied from its load image, the
// zero-initialised region cleared, the static initialisers run.

#include <cstdint>

#include "handlers.hpp"
#include "registers.hpp"

// main itself may not be called from C++; this names the same symbol.
extern "C" int call_main() __asm__("main");

extern "C" {
// From the linker script.
extern std::uint32_t _data_load[];
extern std::uint32_t _data_start[];
extern std::uint32_t _data_end[];
extern std::uint32_t _bss_start[];
extern std::uint32_t _bss_end[];
extern void (*__preinit_array_start[])();
extern void (*__preinit_array_end[])();
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

void reset_handler() {
  constexpr std::uint32_t CPACR = 0xE000ED88;
  constexpr std::uint32_t CP10_CP11_FULL = 0xFU << 20;
  portwright::cm4::modify(CPACR, 0, CP10_CP11_FULL);
  portwright::cm4::data_barrier();
  portwright::cm4::instruction_barrier();

  // Word loops through volatile pointers: nothing may call into the C library before its data exists.
  volatile std::uint32_t *to = _data_start;
  for (const std::uint32_t *from = _data_load; to < _data_end; ++to, ++from) {
    *to = *from;
  }
  for (volatile std::uint32_t *word = _bss_start; word < _bss_end; ++word) {
    *word = 0;
  }
  for (auto init = __preinit_array_start; init < __preinit_array_end; ++init) {
    (*init)();
  }
  for (auto init = __init_array_start; init < __init_array_end; ++init) {
    (*init)();
  }
  call_main();
  for (;;) {
    __asm volatile("" ::: "memory");
  }
}

void default_handler() {
  for (;;) {
    __asm volatile("" ::: "memory");
  }
}

void fault_handler() {
  for (;;) {
    __asm volatile("" ::: "memory");
  }
}

void return_handler() {}
}
