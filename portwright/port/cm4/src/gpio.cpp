/*
 * Sets a UART pin to an alternate function or back to analog. Both go through one routine that
 * writes the pin's alternate function, output type, speed and pull fields and writes the mode
 * last, so the pin switches only after the rest is in place.
 */
#include "gpio.hpp"

#include "registers.hpp"

namespace portwright::cm4::gpio {
namespace {

constexpr std::uint32_t MODER = 0x00;
constexpr std::uint32_t OTYPER = 0x04;
constexpr std::uint32_t OSPEEDR = 0x08;
constexpr std::uint32_t PUPDR = 0x0C;
constexpr std::uint32_t AFR = 0x20;

constexpr std::uint32_t MODE_ALTERNATE = 2;
constexpr std::uint32_t MODE_ANALOG = 3;

// Ports sit 0x1000 apart; port H (7) is at 0x50009000.
constexpr std::uint32_t base(std::uint8_t port) { return 0x50002000U + 0x1000U * port; }

void configure(std::uint8_t port, std::uint8_t pin, std::uint32_t mode, std::uint32_t af) {
  const std::uint32_t regs = base(port);
  const unsigned two = 2U * pin;
  // Pins 0-7 use the low alternate-function register and pins 8-15 the high one; pin 10 takes
  // offset 0x24, bits 8-11.
  const std::uint32_t afr = regs + AFR + 4U * (pin / 8U);
  const unsigned four = 4U * (pin % 8U);
  modify(afr, 0xFU << four, af << four);
  modify(regs + OTYPER, 1U << pin, 0);
  modify(regs + OSPEEDR, 3U << two, 0);
  modify(regs + PUPDR, 3U << two, 0);
  modify(regs + MODER, 3U << two, mode << two);
}

} // namespace

void set_alternate(std::uint8_t port, std::uint8_t pin, std::uint8_t af) { configure(port, pin, MODE_ALTERNATE, af); }

void reset_pin(std::uint8_t port, std::uint8_t pin) { configure(port, pin, MODE_ANALOG, 0); }

} // namespace portwright::cm4::gpio
