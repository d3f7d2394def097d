#pragma once
// The I2C character device of an I2C controller of the system-on-chip, found from the
// controller's device-tree node ("40015000" for the power supply's bus, "40013000", "40014000"
// and "5c009000" for the hash-board slots): the one directory matching
// "/sys/devices/platform/soc/" + node + ".i2c/i2c-[0-9]*/" names the bus, and the device is
// "/dev/" followed by that directory's name.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platform {

// No bus directory under the node, or more than one. Callers report it as the hash-board error
// UartDeviceEntryMissing, whose text this one shares.
struct I2cLookupError {
  std::string node;
  std::size_t matches = 0; // bus directories found

  bool operator==(const I2cLookupError &) const = default;
};

// "I2cLookupError { node: \"40015000\", matches: 2 }"
[[nodiscard]] std::string debug(const I2cLookupError &e);

// The system path of the bus device, "/dev/i2c-1" for ".../40013000.i2c/i2c-1/"; open it through
// `platform::path`. The sysfs folder is looked up under the platform's root. Blocks on the file
// system; logs nothing.
[[nodiscard]] std::expected<std::string, I2cLookupError> find_i2c_device(std::string_view node);

} // namespace platform

// "missing uart device entry"
template <> struct fmt::formatter<platform::I2cLookupError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const platform::I2cLookupError &e, fmt::format_context &ctx) const;
};
