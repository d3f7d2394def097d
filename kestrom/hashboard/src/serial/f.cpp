/*
 * Implements the F serial variant. Its extra part is a pair of temperature sensors, opened as
 * separate I2C devices at the two SENSOR_ADDRESSES through the Variant callback handed to
 * build_hashboard. Once the board exists, start_sensor_task spawns a task. That task holds the
 * pair's write lock and reads two bytes from register 0 of each sensor once on the blocking
 * executor. It then records either the converted temperature or the error message per sensor
 * position.
 */
#include "kestrom/hashboard/serial/f.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "board_builder.hpp"
#include "kestrom/hashboard/serial/sensor_failures.hpp"
#include "kestrom/hashboard/serial/task_handle.hpp"

namespace kestrom::hashboard::serial::f {
namespace {

namespace asio = boost::asio;

constexpr std::uint8_t TEMP_REGISTER = 0x00;
constexpr float UNITS_PER_DEGREE = 256.0F;

} // namespace

// The two bytes form a big-endian signed 16-bit value in 1/256 degree units, and SENSOR_OFFSET is
// then added. For example, bytes 0x19, 0x80 give 6528 / 256 = 25.5, and 0xFF, 0x00 give -256 / 256
// = -1.0, each before the offset.
float temperature(std::array<std::uint8_t, 2> reading) {
  const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(reading[0] << 8 | reading[1]));
  return static_cast<float>(raw) / UNITS_PER_DEGREE + SENSOR_OFFSET;
}

asio::awaitable<void> BmSerialF::start_sensor_task(Hashboard &hb) {
  auto task = temp_sensor_task(sensors_, hb.data, hb.index, hb.name, hb.blocking);
  // Dropped at once: the board keeps no handle to it.
  const auto executor = co_await asio::this_coro::executor;
  (void)TaskHandle::spawn(executor, {hb.name, "temp sensor"}, std::move(task));
}

asio::awaitable<std::expected<Hashboard, BoardInitError>> new_hashboard_f(HashboardSlot slot, Store data,
                                                                          m4_buffers::M4Buffers &m4,
                                                                          const platform::Platform &platform,
                                                                          platform::BlockingExecutor blocking) {
  Variant variant{PIC_ADDRESS, TEMP_SENSORS,
                  [&platform, node = slot.i2c]() -> std::expected<std::unique_ptr<BoardSerial>, BoardInitError> {
                    auto first = open_i2c_device(platform, node, SENSOR_ADDRESSES[0]);
                    if (!first) {
                      return std::unexpected(first.error());
                    }
                    auto second = open_i2c_device(platform, node, SENSOR_ADDRESSES[1]);
                    if (!second) {
                      return std::unexpected(second.error());
                    }
                    auto pair = std::make_shared<common::AsyncRwLock<std::array<I2cDevice, 2>>>(
                        std::array<I2cDevice, 2>{std::move(*first), std::move(*second)});
                    return std::make_unique<BmSerialF>(std::move(pair));
                  }};
  co_return co_await build_hashboard(slot, std::move(data), m4, platform, std::move(blocking), std::move(variant));
}

asio::awaitable<void> temp_sensor_task(SensorPair sensors, Store data, std::uint32_t index, std::string board,
                                       platform::BlockingExecutor blocking) {
  // The write lock on the pair is held across both reads, including the time each read spends on
  // the blocking executor.
  auto pair = co_await sensors->write();
  for (std::size_t position = 0; position < pair->size(); ++position) {
    I2cDevice *device = &(*pair)[position];
    auto read = [device]() -> std::expected<std::array<std::uint8_t, 2>, std::error_code> {
      std::array<std::uint8_t, 2> bytes{};
      if (auto done = device->read_register(TEMP_REGISTER, bytes); !done) {
        return std::unexpected(done.error());
      }
      return bytes;
    };
    // read_register runs on the blocking executor. `device` points into the locked array, which
    // the guard keeps held for the whole loop.
    auto got = co_await platform::run_blocking(blocking, std::move(read));
    std::expected<float, std::string> reading =
        got ? std::expected<float, std::string>(temperature(*got)) : std::unexpected(got.error().message());
    // The sensor is labelled by its address as prefixed two-digit hex; for example, address 0x4
    // gives "0x04".
    co_await record_temperature(*data, index, position, std::move(reading), board,
                                fmt::format("{:#04x}", device->address));
  }
}

} // namespace kestrom::hashboard::serial::f
