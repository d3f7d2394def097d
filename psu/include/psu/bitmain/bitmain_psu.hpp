#pragma once
// The handle of the Bitmain power supply: its command interface on I2C (see protocol.hpp) and
// its output switch, a GPIO line requested as "psu_reset" (0 = output on, 1 = output off).
//
// Every operation talks to the unit with asynchronous waits between the bytes and around the
// reply, and needs the handle alone for its whole duration: share it behind an asynchronous
// read/write lock and take the write lock for each operation. The byte transfers run on the
// blocking pool. Log target "psu::bitmain".
//
// | operation     | bus traffic and waits                                                    |
// |---------------|--------------------------------------------------------------------------|
// | get_psu_fw    | command 0x01, 10 ms, reply, 10 ms                                        |
// | get_psu_type  | command 0x02, 100 ms, reply, 10 ms; sets the voltage range               |
// | get_voltage   | command 0x03, 100 ms, reply, 10 ms; only on a unit of type 0x76          |
// | set_voltage   | command 0x83, 500 ms, reply (the echo), 10 ms                            |
// | enable        | line to 0, 500 ms                                                        |
// | disable       | line to 1                                                                |
//
// Each request byte is one write of register 0x11 and the byte, followed by 1 ms; the reply is
// eight combined transfers (write 0x11, read one byte) back to back. The first failure ends an
// operation and skips its remaining waits. Waits go through `platform::scaled`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/blocking.hpp"
#include "platform/gpio.hpp"
#include "platform/i2c.hpp"
#include "platform/platform.hpp"
#include "psu/bitmain/protocol.hpp"
#include "psu/bitmain/psu_error.hpp"

namespace psu::bitmain {

// What every creator of the handle passes (open the chip through `platform::path`).
inline constexpr std::string_view I2C_NODE = "40015000";
inline constexpr std::uint8_t SLAVE_ADDRESS = 0x10;
inline constexpr std::uint32_t ENABLE_LINE = 2; // of gpiochip5
inline constexpr std::string_view ENABLE_LINE_LABEL = "psu_reset";
inline constexpr std::uint16_t READBACK_TYPE = 0x76; // the only type whose voltage is read back
inline constexpr unsigned TYPE_PROBES = 10;

class BitmainPsu {
public:
  // Requests the enable line as an output at 1 (output off), waits 500 ms and probes the unit's
  // type up to 10 times; the handle takes the bus over. A chip that cannot be opened, an offset
  // not below its line count or a refused request is GpioError; ten failed probes NotDetected.
  static boost::asio::awaitable<std::expected<BitmainPsu, PsuError>>
  create(std::unique_ptr<platform::I2cBus> i2c, const platform::Platform &platform,
         const std::filesystem::path &gpio_chip, std::uint32_t line_offset, std::uint8_t address,
         platform::BlockingExecutor blocking);

  BitmainPsu(BitmainPsu &&) noexcept = default;
  BitmainPsu &operator=(BitmainPsu &&) noexcept = default;

  // The type code; on success the voltage range follows it, on failure it is left as it was.
  boost::asio::awaitable<std::expected<std::uint16_t, PsuError>> get_psu_type();
  boost::asio::awaitable<std::expected<std::uint16_t, PsuError>> get_psu_fw();
  // The output voltage in whole mV; GetVoltageFailed at once, without bus traffic, unless the
  // type found at creation is 0x76.
  boost::asio::awaitable<std::expected<float, PsuError>> get_voltage();
  // Sets the code of `millivolts` clamped to the range; SetVoltageFailed unless the unit echoes it.
  boost::asio::awaitable<std::expected<void, PsuError>> set_voltage(std::uint32_t millivolts);
  boost::asio::awaitable<std::expected<void, PsuError>> enable();
  boost::asio::awaitable<std::expected<void, PsuError>> disable();

  [[nodiscard]] float vmin() const { return range_.vmin; }
  [[nodiscard]] float vmax() const { return range_.vmax; }
  [[nodiscard]] std::uint16_t psu_type() const { return psu_type_; }
  [[nodiscard]] std::uint8_t address() const { return address_; }

private:
  BitmainPsu(std::unique_ptr<platform::I2cBus> i2c, std::unique_ptr<platform::GpioLine> reset_line,
             std::uint8_t address, platform::BlockingExecutor blocking);

  boost::asio::awaitable<std::expected<void, PsuError>> write_psu_byte(std::uint8_t byte);
  // The reply to `command`.
  boost::asio::awaitable<std::expected<std::uint32_t, PsuError>> read_psu_reply(std::uint8_t command);
  // Writes `request`, waits, reads the reply and, after a good one, waits again; the reply's data.
  boost::asio::awaitable<std::expected<std::uint32_t, PsuError>>
  transaction(std::vector<std::uint8_t> request, std::chrono::milliseconds before, std::chrono::milliseconds after);
  boost::asio::awaitable<std::expected<void, PsuError>> set_line(std::uint8_t level);

  std::unique_ptr<platform::I2cBus> i2c_;
  std::unique_ptr<platform::GpioLine> reset_line_;
  VoltageRange range_{1.0f, 1.0f};
  std::uint16_t psu_type_ = 0;
  std::uint8_t address_;
  platform::BlockingExecutor blocking_;
};

} // namespace psu::bitmain
