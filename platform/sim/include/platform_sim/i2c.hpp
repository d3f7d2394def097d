#pragma once
// A simulated I2C bus: transfers go to the device model attached at their address; an address
// with no device is not acknowledged (ENXIO), as on the board. Every transfer is logged, so a
// test can hold the traffic against a table of expected exchanges; the log keeps the newest
// TRANSFER_LOG_KEEP, so a simulated machine that mines for days does not fill its memory with it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "platform/i2c.hpp"

namespace platform_sim {

inline constexpr std::size_t TRANSFER_LOG_KEEP = 1024;

// What a device that does not acknowledge a transfer makes of it.
[[nodiscard]] inline std::error_code not_acknowledged() { return {EREMOTEIO, std::system_category()}; }

// What a simulated device (power supply, PIC, EEPROM, sensor) implements.
class I2cDevice {
public:
  virtual ~I2cDevice() = default;

  // One write transaction addressed to this device.
  virtual std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) = 0;

  // One read transaction; fills all of `into`.
  virtual std::expected<void, std::error_code> read(std::span<std::uint8_t> into) = 0;

  // One combined transfer; the write, then the read, unless a device tells them apart.
  virtual std::expected<void, std::error_code> write_read(std::span<const std::uint8_t> out,
                                                          std::span<std::uint8_t> in);

  // Plain transfers as the bus makes them: the count taken or delivered. A device that takes
  // fewer bytes than offered, or delivers fewer than asked, overrides these; by default the whole
  // transfer goes through `write` or `read`.
  virtual std::expected<std::size_t, std::error_code> write_some(std::span<const std::uint8_t> bytes);
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> into);
};

struct I2cTransfer {
  enum class Kind { Write, Read, WriteRead };
  Kind kind;
  std::uint8_t address;
  std::vector<std::uint8_t> written;
  std::vector<std::uint8_t> read;
  std::error_code error;

  bool operator==(const I2cTransfer &) const = default;
};

class SimI2cBus : public std::enable_shared_from_this<SimI2cBus> {
public:
  // A device attached at an address already taken replaces the one there.
  void attach(std::uint8_t address, std::shared_ptr<I2cDevice> device);
  void detach(std::uint8_t address);

  // The transfers since the last call, oldest first, at most the newest TRANSFER_LOG_KEEP; the
  // log is emptied.
  std::vector<I2cTransfer> take_transfers();

  // A new handle, as opening the bus device gives one.
  std::unique_ptr<platform::I2cBus> open();

  // The transfers a handle makes; one at a time, as on a real bus. Plain writes and reads give
  // the count the device took or delivered.
  std::expected<std::size_t, std::error_code> write(std::uint8_t address, std::span<const std::uint8_t> bytes);
  std::expected<std::size_t, std::error_code> read(std::uint8_t address, std::span<std::uint8_t> into);
  std::expected<void, std::error_code> write_read(std::uint8_t address, std::span<const std::uint8_t> out,
                                                  std::span<std::uint8_t> in);

private:
  std::shared_ptr<I2cDevice> device_at(std::uint8_t address) const;
  void record(I2cTransfer transfer);

  mutable std::mutex mutex_;
  std::map<std::uint8_t, std::shared_ptr<I2cDevice>> devices_;
  std::vector<I2cTransfer> log_;
};

} // namespace platform_sim
