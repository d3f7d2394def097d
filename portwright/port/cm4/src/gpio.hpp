#pragma once
// GPIO pins of the board UARTs.

#include <cstdint>

namespace portwright::cm4::gpio {

enum Port : std::uint8_t { A = 0, B = 1, C = 2, D = 3, H = 7 };

// Alternate function `af`, push-pull, no pull, low speed.
void set_alternate(std::uint8_t port, std::uint8_t pin, std::uint8_t af);

// Back to the reset state: analog, no pull, low speed, push-pull, alternate function 0.
void reset_pin(std::uint8_t port, std::uint8_t pin);

} // namespace portwright::cm4::gpio
