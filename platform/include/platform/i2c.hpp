#pragma once
// An I2C bus as Linux offers it through an I2C character device ("/dev/i2c-N").
//
// Plain reads and writes go to the slave address selected last on this handle (I2C_SLAVE,
// 0x0703, with packet-error checking off: I2C_PEC, 0x0708, argument 0); before any selection
// that is address 0x00. `write_read` names its address itself and makes one combined transfer
// (I2C_RDWR, 0x0707): a write message, a repeated start, a read message.
//
// Errors are the system's: ENXIO or EREMOTEIO when no device acknowledges, EINVAL for an address
// above 0x7F, ENOTTY when the file is no I2C bus.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"

namespace platform {

class I2cBus {
public:
  virtual ~I2cBus() = default;

  // Selects the 7-bit `address` for the plain reads and writes that follow.
  virtual std::expected<void, Error> select(std::uint8_t address) = 0;

  // One write transaction of `bytes` to the selected address; the count the bus took.
  virtual std::expected<std::size_t, Error> write(std::span<const std::uint8_t> bytes) = 0;

  // One read transaction of up to `into.size()` bytes from the selected address; the count read.
  virtual std::expected<std::size_t, Error> read(std::span<std::uint8_t> into) = 0;

  // One combined transfer to `address`: write `out`, then read exactly `in.size()` bytes into `in`.
  // The selected address is neither used nor changed.
  virtual std::expected<void, Error> write_read(std::uint8_t address, std::span<const std::uint8_t> out,
                                                std::span<std::uint8_t> in) = 0;
};

} // namespace platform
