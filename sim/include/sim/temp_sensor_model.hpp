#pragma once
// A temperature sensor of a BmSerialF board (0x48 and 0x4C on the slot's bus). A write sets the
// register pointer from its first byte; a read gives the pointed register, high byte first.
// Register 0 holds the temperature as a signed 16-bit value in 1/256 °C; the others read 0.
// Faults on demand: transfers not acknowledged.

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>

#include "platform_sim/i2c.hpp"

namespace sim {

class TempSensorModel final : public platform_sim::I2cDevice {
public:
  explicit TempSensorModel(float celsius = 25.0F);

  // Rounded to the sensor's 1/256 °C.
  void set_temperature(float celsius);
  // Register 0's two bytes as they are to be read.
  void set_raw(std::uint8_t high, std::uint8_t low);
  // Every transfer fails with EREMOTEIO while set.
  void set_nak(bool nak);

  // Reads of register 0 so far.
  [[nodiscard]] unsigned reads() const;

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override;

private:
  mutable std::mutex mutex_;
  std::int16_t raw_ = 0;
  std::uint8_t pointer_ = 0;
  bool nak_ = false;
  unsigned reads_ = 0;
};

} // namespace sim
