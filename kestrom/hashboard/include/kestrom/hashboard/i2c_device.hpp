#pragma once
// One device on a board's I2C bus: a bus device opened for this device alone and the device's
// 7-bit address. A transfer selects the address first, unless it is the one selected last on
// this handle. Boards share such a handle behind an asynchronous read/write lock, whose write
// lock serialises all traffic to the device.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "common/rwlock.hpp"
#include "platform/i2c.hpp"

namespace kestrom::hashboard {

struct I2cDevice {
  std::unique_ptr<platform::I2cBus> bus;
  std::uint8_t address = 0;
  std::optional<std::uint8_t> selected; // the address selected last on `bus`

  // Selects `address` on the bus (I2C_SLAVE, packet-error checking off) unless already selected.
  std::expected<void, std::error_code> select();

  // Selects, then one combined transfer: write `reg`, read `into.size()` bytes. Blocks.
  std::expected<void, std::error_code> read_register(std::uint8_t reg, std::span<std::uint8_t> into);
};

using SharedI2cDevice = std::shared_ptr<common::AsyncRwLock<I2cDevice>>;

} // namespace kestrom::hashboard
