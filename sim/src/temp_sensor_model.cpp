/*
 * Simulates a temperature sensor on a byte bus, where a write sets the register pointer. Register
 * 0 reads back a signed 16-bit reading, high byte first. set_nak makes both writes and reads fail.
 */
#include "sim/temp_sensor_model.hpp"

#include <algorithm>
#include <cmath>

namespace sim {
TempSensorModel::TempSensorModel(float celsius) { set_temperature(celsius); }

void TempSensorModel::set_temperature(float celsius) {
  std::lock_guard lock(mutex_);
  // The reading counts 1/256 degree per step: 25.5 gives 6528 (0x1980), -0.5 gives -128 (0xFF80),
  // and values beyond the 16-bit range are clamped.
  raw_ = static_cast<std::int16_t>(std::lround(std::clamp(celsius * 256.0F, -32768.0F, 32767.0F)));
}

void TempSensorModel::set_raw(std::uint8_t high, std::uint8_t low) {
  std::lock_guard lock(mutex_);
  raw_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
}

void TempSensorModel::set_nak(bool nak) {
  std::lock_guard lock(mutex_);
  nak_ = nak;
}

unsigned TempSensorModel::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::expected<void, std::error_code> TempSensorModel::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (nak_) {
    return std::unexpected(platform_sim::not_acknowledged());
  }
  if (!bytes.empty()) {
    // An empty write leaves the pointer where it was.
    pointer_ = bytes[0];
  }
  return {};
}

std::expected<void, std::error_code> TempSensorModel::read(std::span<std::uint8_t> into) {
  std::lock_guard lock(mutex_);
  if (nak_) {
    return std::unexpected(platform_sim::not_acknowledged());
  }
  // Other registers read as zeros and do not add to reads_; any bytes past the second are zero.
  const auto value = pointer_ == 0 ? static_cast<std::uint16_t>(raw_) : std::uint16_t{0};
  if (pointer_ == 0) {
    ++reads_;
  }
  for (std::size_t i = 0; i < into.size(); ++i) {
    into[i] = i == 0 ? static_cast<std::uint8_t>(value >> 8) : i == 1 ? static_cast<std::uint8_t>(value) : 0;
  }
  return {};
}

} // namespace sim
