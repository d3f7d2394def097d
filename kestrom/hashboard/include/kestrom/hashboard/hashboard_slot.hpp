#pragma once
// The three hash-board slots of the control board: the slot's I2C controller (its device-tree
// node), its UART and its five GPIO lines.
//
// | slot | I2C      | UART     | reset       | board detect | a0         | a1         | fifth      |
// |------|----------|----------|-------------|--------------|------------|------------|------------|
// | 0    | 40013000 | 4000e000 | gpiochip4 12| gpiochip4 15 | gpiochip5 4| gpiochip8 1| gpiochip6 15|
// | 1    | 40014000 | 4000f000 | gpiochip7 4 | gpiochip5 5  | gpiochip8 2| gpiochip8 3| gpiochip7 9|
// | 2    | 5c009000 | 44003000 | gpiochip7 15| gpiochip7 13 | gpiochip8 4| gpiochip8 7| gpiochip7 14|
//
// The power supply's controller, 40015000, is no slot's.

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrom::hashboard {

// One GPIO line: the chip's system path and the line's offset on it.
struct GpioRef {
  std::string_view chip;
  std::uint32_t offset = 0;
};

struct HashboardSlot {
  std::uint32_t index = 0;
  std::string_view i2c;  // device-tree node of the slot's I2C controller
  std::string_view uart; // device-tree node of the slot's UART
  // In this order: reset, board detect, a0, a1, fifth.
  std::array<GpioRef, 5> lines;

  [[nodiscard]] constexpr const GpioRef &reset_line() const { return lines[0]; }
  [[nodiscard]] constexpr const GpioRef &board_detect_line() const { return lines[1]; }
  [[nodiscard]] constexpr const GpioRef &a0_line() const { return lines[2]; }
  [[nodiscard]] constexpr const GpioRef &a1_line() const { return lines[3]; }
  [[nodiscard]] constexpr const GpioRef &fifth_line() const { return lines[4]; }
};

inline constexpr std::array<HashboardSlot, 3> HASHBOARD_SLOTS{{
    {0,
     "40013000",
     "4000e000",
     {{{"/dev/gpiochip4", 12},
       {"/dev/gpiochip4", 15},
       {"/dev/gpiochip5", 4},
       {"/dev/gpiochip8", 1},
       {"/dev/gpiochip6", 15}}}},
    {1,
     "40014000",
     "4000f000",
     {{{"/dev/gpiochip7", 4},
       {"/dev/gpiochip5", 5},
       {"/dev/gpiochip8", 2},
       {"/dev/gpiochip8", 3},
       {"/dev/gpiochip7", 9}}}},
    {2,
     "5c009000",
     "44003000",
     {{{"/dev/gpiochip7", 15},
       {"/dev/gpiochip7", 13},
       {"/dev/gpiochip8", 4},
       {"/dev/gpiochip8", 7},
       {"/dev/gpiochip7", 14}}}},
}};

} // namespace kestrom::hashboard
