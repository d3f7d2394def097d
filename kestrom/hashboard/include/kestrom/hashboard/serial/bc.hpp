#pragma once
// BmSerialBC boards: a PIC at 0x20 that needs a heartbeat every 10 s and reads the board's four
// temperature sensors (0x48 to 0x4B, values as the PIC gives them). The board keeps the newest
// heartbeat task and the newest sensor task, and waits for both when it shuts down, together at
// most JOIN_LIMIT: a PIC transfer that hangs must not hold up the board's shutdown (the task then
// runs on detached, holding only the PIC and the store); older ones finish on their own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kestrom/hashboard/hashboard.hpp"
#include "kestrom/hashboard/hashboard_slot.hpp"
#include "kestrom/hashboard/serial/board_init_error.hpp"
#include "kestrom/hashboard/serial/board_serial.hpp"
#include "kestrom/hashboard/serial/task_handle.hpp"
#include "m4_buffers/m4buffers.hpp"
#include "platform/platform.hpp"

namespace kestrom::hashboard::serial::bc {

inline constexpr std::uint8_t PIC_ADDRESS = 0x20;
inline constexpr std::uint32_t TEMP_SENSORS = 4;
// A heartbeat and four sensor reads take under two seconds. Never scaled: the limit only guards
// against a transfer that hangs, and a simulated PIC answers through threads of the host, which a
// divisor does not speed up.
inline constexpr std::chrono::milliseconds JOIN_LIMIT{10000};

class BmSerialBC final : public BoardSerial {
public:
  [[nodiscard]] SerialType serial_type() const override { return SerialType::BmSerialBC; }
  [[nodiscard]] std::uint32_t temp_sensor_count() const override { return TEMP_SENSORS; }

  boost::asio::awaitable<void> start_sensor_task(Hashboard &hb) override;
  boost::asio::awaitable<void> start_heartbeat_task(Hashboard &hb) override;
  boost::asio::awaitable<void> join_tasks(Hashboard &hb) override;

private:
  std::optional<TaskHandle> heartbeat_task_;
  std::optional<TaskHandle> sensor_task_;
};

// Builds the board of `slot`: its lines, its PIC and EEPROM, the slot's rings; records four
// board sensors in the store. Logs nothing.
boost::asio::awaitable<std::expected<Hashboard, BoardInitError>> new_hashboard_bc(HashboardSlot slot, Store data,
                                                                                  m4_buffers::M4Buffers &m4,
                                                                                  const platform::Platform &platform,
                                                                                  platform::BlockingExecutor blocking);

// One heartbeat under the PIC's lock; logs "pic.heartbeat: Ok(())" or "pic.heartbeat: Err(...)"
// at debug.
boost::asio::awaitable<void> pic_heartbeat_task(SharedPic pic);

// Reads the four sensors in turn, each under the PIC's lock, into the board's record.
boost::asio::awaitable<void> pic_sensor_task(SharedPic pic, Store data, std::uint32_t index, std::string board);

} // namespace kestrom::hashboard::serial::bc
