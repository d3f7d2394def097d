/*
 * Builds a serial hashboard for one slot. Each GPIO line is requested through a helper that opens
 * the line's chip anew. The PIC and the EEPROM are opened as separate I2C devices on the slot's
 * controller, and the variant supplies its own part through a callback. Each failing step's error
 * is wrapped in BoardInitError and returned at once. The acquired lines and devices are moved into
 * the Hashboard only after every step has succeeded. On an early return they go out of scope with
 * their local results.
 */
#include "board_builder.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/i2c_device.hpp"
#include "platform/path.hpp"

namespace kestrom::hashboard::serial {
namespace {

namespace asio = boost::asio;
using platform::LineDirection;

constexpr std::uint8_t EEPROM_ADDRESS = 0x50;

// Opens the chip named in `line` and requests the line at its offset with the given direction and
// consumer label. A failure to open the chip or to request the line comes back as a BoardInitError
// wrapping that platform error.
std::expected<std::unique_ptr<platform::GpioLine>, BoardInitError>
request_line(const platform::Platform &platform, const GpioRef &line, LineDirection direction, std::string consumer) {
  auto chip = platform.open_gpio_chip(platform::path(line.chip));
  if (!chip) {
    return std::unexpected(BoardInitError{chip.error()});
  }
  auto requested = (*chip)->request_line({line.offset, direction, 0, std::move(consumer)});
  if (!requested) {
    return std::unexpected(BoardInitError{requested.error()});
  }
  return std::move(*requested);
}

} // namespace

// The controller name is resolved to a device path first. A lookup failure keeps its own error
// type. A failure to open the bus becomes an I2cOpenError carrying the resolved path and the error
// code.
std::expected<I2cDevice, BoardInitError> open_i2c_device(const platform::Platform &platform, std::string_view node,
                                                         std::uint8_t address) {
  auto device = platform::find_i2c_device(node);
  if (!device) {
    return std::unexpected(BoardInitError{device.error()});
  }
  auto bus = platform.open_i2c_bus(platform::path(*device));
  if (!bus) {
    return std::unexpected(BoardInitError{I2cOpenError{*device, bus.error().code}});
  }
  return I2cDevice{std::move(*bus), address, std::nullopt};
}

asio::awaitable<std::expected<Hashboard, BoardInitError>>
build_hashboard(const HashboardSlot &slot, Store data, m4_buffers::M4Buffers &m4, const platform::Platform &platform,
                platform::BlockingExecutor blocking, Variant variant) {
  // The slot index goes into every consumer label; for example, slot 2 gives "hb2_nreset",
  // "hb2_a0", "hb2_a1" and "hb2_board_detect".
  const auto k = slot.index;
  auto reset = request_line(platform, slot.reset_line(), LineDirection::Output, fmt::format("hb{}_nreset", k));
  if (!reset) {
    co_return std::unexpected(reset.error());
  }
  auto a0 = request_line(platform, slot.a0_line(), LineDirection::Output, fmt::format("hb{}_a0", k));
  if (!a0) {
    co_return std::unexpected(a0.error());
  }
  auto a1 = request_line(platform, slot.a1_line(), LineDirection::Output, fmt::format("hb{}_a1", k));
  if (!a1) {
    co_return std::unexpected(a1.error());
  }
  // Labelled like the a1 line.
  auto fifth = request_line(platform, slot.fifth_line(), LineDirection::Output, fmt::format("hb{}_a1", k));
  if (!fifth) {
    co_return std::unexpected(fifth.error());
  }
  auto detect =
      request_line(platform, slot.board_detect_line(), LineDirection::Input, fmt::format("hb{}_board_detect", k));
  if (!detect) {
    co_return std::unexpected(detect.error());
  }
  // The PIC and the EEPROM share the slot's bus node, but each gets its own opening of the bus and
  // keeps its own address.
  auto pic_device = open_i2c_device(platform, slot.i2c, variant.pic_address);
  if (!pic_device) {
    co_return std::unexpected(pic_device.error());
  }
  auto eeprom = open_i2c_device(platform, slot.i2c, EEPROM_ADDRESS);
  if (!eeprom) {
    co_return std::unexpected(eeprom.error());
  }
  auto serial = variant.make_serial();
  if (!serial) {
    co_return std::unexpected(serial.error());
  }
  // The ring pair is taken only after all hardware has been acquired. The sensor count is written
  // to the store before the Hashboard takes the store over.
  auto [tx, rx] = m4.board_rings(k);
  co_await set_temp_sensor_info(*data, variant.temp_sensors);

  Hashboard hb(k, std::move(data), std::make_shared<common::AsyncRwLock<m4_buffers::RingBuf>>(std::move(tx)),
               std::make_shared<common::AsyncRwLock<m4_buffers::RingBuf>>(std::move(rx)), blocking);
  hb.slowness = platform.slowness;
  hb.reset_line = std::move(*reset);
  hb.a0_line = std::move(*a0);
  hb.a1_line = std::move(*a1);
  hb.fifth_line = std::move(*fifth);
  hb.board_detect_line = std::move(*detect);
  // Only the bus of the opened PIC device is kept; the address is passed again from the variant.
  hb.pic = std::make_shared<common::AsyncRwLock<pic::Pic>>(
      pic::Pic{std::move(pic_device->bus), variant.pic_address, std::move(blocking)});
  hb.eeprom = std::make_shared<common::AsyncRwLock<I2cDevice>>(std::move(*eeprom));
  hb.serial = std::move(*serial);
  co_return std::move(hb);
}

} // namespace kestrom::hashboard::serial
