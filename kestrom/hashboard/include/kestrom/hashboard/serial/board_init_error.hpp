#pragma once
// Why a board could not be built in its slot: a GPIO line that could not be had, an I2C
// controller whose bus was not found, or a bus device that could not be opened. The display
// text is the cause's; the debug form names the step:
//
//   Gpio(GpioError { kind: RequestLine, errno: EBUSY, offset: 12 })
//   I2cLookup(I2cLookupError { node: "40013000", matches: 0 })
//   I2cOpen("/dev/i2c-1", Os { code: 2, message: "No such file or directory" })

#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "platform/gpio.hpp"
#include "platform/i2c_device.hpp"

namespace kestrom::hashboard::serial {

struct I2cOpenError {
  std::string path; // the bus device's system path
  std::error_code code;

  bool operator==(const I2cOpenError &) const = default;
};

struct BoardInitError {
  std::variant<platform::Error, platform::I2cLookupError, I2cOpenError> cause;
};

[[nodiscard]] std::string debug(const BoardInitError &e);

} // namespace kestrom::hashboard::serial

template <> struct fmt::formatter<kestrom::hashboard::serial::BoardInitError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const kestrom::hashboard::serial::BoardInitError &e,
                                       fmt::format_context &ctx) const;
};
