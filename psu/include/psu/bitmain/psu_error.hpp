#pragma once
// The error of every power-supply operation. The numbers are the variants' positions.
//
// | # | variant          | display text                                                              |
// |---|------------------|---------------------------------------------------------------------------|
// | 0 | SegFault         | "psu firmware has crashed and is not recoverable without a power cycle"   |
// | 1 | ChecksumMismatch | "checksum mismatches"                                                     |
// | 2 | SetVoltageFailed | "failed to set voltage, return data mismatched"                           |
// | 3 | GetVoltageFailed | "failed to get voltage"                                                   |
// | 4 | NotDetected      | "power supply not detected"                                               |
// | 5 | MissingGpioPin   | "gpio pin not passed"                                                     |
// | 6 | GpioError        | the carried GPIO error's text                                             |
// | 7 | I2cError         | the carried I2C error's text                                              |
//
// The debug form is the variant name, with the carried error's debug form in parentheses for the
// last two: "ChecksumMismatch", "I2cError(Os { errno: EREMOTEIO, message: \"Remote I/O error\" })".

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/gpio.hpp"

namespace psu::bitmain {

struct PsuError {
  enum class Kind : std::uint8_t {
    SegFault,
    ChecksumMismatch,
    SetVoltageFailed,
    GetVoltageFailed,
    NotDetected,
    MissingGpioPin,
    GpioError,
    I2cError,
  };

  // Implicit, so that a variant without payload reads as itself: std::unexpected(Kind::NotDetected).
  PsuError(Kind k) : kind(k) {}
  static PsuError gpio_error(platform::Error e);
  // A failed bus transfer: the system's error, or `short_transfer()` for a byte the bus did not take.
  static PsuError i2c_error(std::error_code e);

  Kind kind;
  std::optional<platform::Error> gpio; // GpioError only
  std::error_code i2c;                 // I2cError only
};

[[nodiscard]] constexpr std::uint8_t number(const PsuError &e) { return std::to_underlying(e.kind); }

[[nodiscard]] std::string debug(const PsuError &e);

// The I2C error of a write that the bus took only in part.
[[nodiscard]] std::error_code short_transfer();

} // namespace psu::bitmain

template <> struct fmt::formatter<psu::bitmain::PsuError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const psu::bitmain::PsuError &e, fmt::format_context &ctx) const;
};
