#pragma once
// The simulated 256-byte board EEPROM (0x50 on a slot's bus): a write sets the register index
// from its first byte, every byte read returns the byte at the index and advances it, wrapping
// after 255.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <system_error>

#include "platform_sim/i2c.hpp"

namespace sim {

class EepromModel final : public platform_sim::I2cDevice {
public:
  using Contents = std::array<std::uint8_t, 256>;

  // By default byte i holds i.
  EepromModel();
  explicit EepromModel(const Contents &contents);

  [[nodiscard]] Contents contents() const;

  std::expected<void, std::error_code> write(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::error_code> read(std::span<std::uint8_t> into) override;

private:
  mutable std::mutex mutex_;
  Contents contents_{};
  std::uint8_t index_ = 0;
};

} // namespace sim
