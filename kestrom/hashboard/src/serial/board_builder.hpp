#pragma once
// The steps that build a board of either serial variant in its slot.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/hashboard/hashboard_slot.hpp"
#include "kestrom/hashboard/serial/board_init_error.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "platform/platform.hpp"

namespace kestrom::hashboard::serial {

// The device at `address` on the bus of I2C controller `node`, with a descriptor of its own.
[[nodiscard]] std::expected<I2cDevice, BoardInitError> open_i2c_device(const platform::Platform &platform,
                                                                       std::string_view node, std::uint8_t address);

struct Variant {
  std::uint8_t pic_address;
  std::uint32_t temp_sensors;
  // Acquires what only this variant has (after the PIC and the EEPROM, before the rings).
  std::function<std::expected<std::unique_ptr<BoardSerial>, BoardInitError>()> make_serial;
};

// Name, the five lines (reset, a0, a1, fifth, board detect: each on a fresh opening of its chip),
// the PIC, the EEPROM, the variant's part, the slot's rings, the sensor record. The first failure
// ends it; what was acquired is released.
boost::asio::awaitable<std::expected<Hashboard, BoardInitError>>
build_hashboard(const HashboardSlot &slot, Store data, m4_buffers::M4Buffers &m4, const platform::Platform &platform,
                platform::BlockingExecutor blocking, Variant variant);

} // namespace kestrom::hashboard::serial
