/*
 * Switches peripheral clocks through per-bus set and clear registers, reads the boot pins and
 * clears the wake-up flag.
 */
#include "rcc.hpp"

#include "registers.hpp"

namespace portwright::cm4::rcc {
namespace {

constexpr std::uint32_t MC_CIFR = BASE + 0xC18;
constexpr std::uint32_t WAKEUP_FLAG = 1U << 20;
constexpr std::uint32_t SYSCFG_BOOTR = 0x50020000;
constexpr std::uint32_t BOOT_PINS = 0x7;
constexpr std::uint32_t BOOT_ENGINEERING = 4;

// Maps a bus to its set register; the final return covers values outside the enum.
std::uint32_t set_register(Bus bus) {
  switch (bus) {
  case Bus::Apb1: return BASE + 0xA80;
  case Bus::Apb2: return BASE + 0xA88;
  case Bus::Apb3: return BASE + 0xA90;
  case Bus::Ahb2: return BASE + 0xA98;
  case Bus::Ahb3: return BASE + 0xAA0;
  case Bus::Ahb4: return BASE + 0xAA8;
  }
  return BASE + 0xA80;
}

} // namespace

void enable(Clock clock) {
  const std::uint32_t set = set_register(clock.bus);
  write(set, 1U << clock.bit);
  // Read back so that the clock runs before the peripheral is touched.
  (void)read(set);
}

// Each clear register sits 4 bytes after its bus's set register.
void disable(Clock clock) { write(set_register(clock.bus) + 4, 1U << clock.bit); }

void clear_wakeup_flag() { write(MC_CIFR, WAKEUP_FLAG); }

// Only the boot pin bits are compared, so other bits of the register do not matter.
bool engineering_boot() { return (read(SYSCFG_BOOTR) & BOOT_PINS) == BOOT_ENGINEERING; }

} // namespace portwright::cm4::rcc
