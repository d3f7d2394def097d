/*
 * Reads a device register over a shared I2C bus. The device remembers the address it last selected
 * and skips the select when it matches. Only the error code of a failed bus call is returned.
 */
#include "kestrom/hashboard/i2c_device.hpp"

namespace kestrom::hashboard {

std::expected<void, std::error_code> I2cDevice::select() {
  if (selected == address) {
    return {};
  }
  if (auto done = bus->select(address); !done) {
    return std::unexpected(done.error().code);
  }
  selected = address;
  return {};
}

std::expected<void, std::error_code> I2cDevice::read_register(std::uint8_t reg, std::span<std::uint8_t> into) {
  if (auto done = select(); !done) {
    return done;
  }
  const std::uint8_t out[] = {reg};
  if (auto done = bus->write_read(address, out, into); !done) {
    return std::unexpected(done.error().code);
  }
  return {};
}

} // namespace kestrom::hashboard
