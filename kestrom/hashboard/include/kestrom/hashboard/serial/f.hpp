#pragma once
// BmSerialF boards: no PIC at 0x20 (the handle addresses 0x00), and two temperature sensors of
// their own on the board's bus, 0x48 and 0x4C, read every 10 s. Register 0 holds the reading as
// a signed 16-bit value in 1/256 °C, high byte first; the board stores it plus 15.0 °C. Sensor
// tasks are not kept: one may still run when the board is released.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/rwlock.hpp"
#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/hashboard/hashboard_slot.hpp"
#include "kestrom/hashboard/serial/board_init_error.hpp"
#include "kestrom/hashboard/serial/board_serial.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "platform/platform.hpp"

namespace kestrom::hashboard::serial::f {

inline constexpr std::uint8_t PIC_ADDRESS = 0x00;
inline constexpr std::array<std::uint8_t, 2> SENSOR_ADDRESSES{0x48, 0x4C};
inline constexpr std::uint32_t TEMP_SENSORS = SENSOR_ADDRESSES.size();
// What the board adds to a sensor's reading.
inline constexpr float SENSOR_OFFSET = 15.0F;

// The two sensors, in address order, each on a descriptor of its own, behind one lock.
using SensorPair = std::shared_ptr<common::AsyncRwLock<std::array<I2cDevice, 2>>>;

// The stored temperature of a sensor's register bytes: 19 00 gives 40.0, FF 80 gives 14.5.
[[nodiscard]] float temperature(std::array<std::uint8_t, 2> reading);

class BmSerialF final : public BoardSerial {
public:
  explicit BmSerialF(SensorPair sensors) : sensors_(std::move(sensors)) {}

  [[nodiscard]] SerialType serial_type() const override { return SerialType::BmSerialF; }
  [[nodiscard]] std::uint32_t temp_sensor_count() const override { return TEMP_SENSORS; }

  boost::asio::awaitable<void> start_sensor_task(Hashboard &hb) override;
  boost::asio::awaitable<void> start_heartbeat_task(Hashboard &) override { co_return; }
  boost::asio::awaitable<void> join_tasks(Hashboard &) override { co_return; }

private:
  SensorPair sensors_;
};

// Builds the board of `slot`: its lines, PIC handle, EEPROM and sensor pair, the slot's rings;
// records two board sensors in the store. Logs nothing.
boost::asio::awaitable<std::expected<Hashboard, BoardInitError>> new_hashboard_f(HashboardSlot slot, Store data,
                                                                                 m4_buffers::M4Buffers &m4,
                                                                                 const platform::Platform &platform,
                                                                                 platform::BlockingExecutor blocking);

// Reads both sensors under the pair's lock (the transfers on the blocking pool) into the board's
// record.
boost::asio::awaitable<void> temp_sensor_task(SensorPair sensors, Store data, std::uint32_t index, std::string board,
                                              platform::BlockingExecutor blocking);

} // namespace kestrom::hashboard::serial::f
