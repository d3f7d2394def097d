#pragma once
// What differs between the two serial variants of hash boards: the board's temperature sensors
// and the PIC heartbeat. The per-board task calls the hooks: `start_sensor_task` and
// `start_heartbeat_task` every 10 s, `join_tasks` in its shutdown. The hooks start their I2C work
// in tasks of their own and return at once, so the board's commands never wait for the bus; they
// cannot fail.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "kestrom/hashboard/serial/serial_type.hpp"

namespace kestrom::hashboard {
class Hashboard;
}

namespace kestrom::hashboard::serial {

class BoardSerial {
public:
  BoardSerial() = default;
  BoardSerial(const BoardSerial &) = delete;
  BoardSerial &operator=(const BoardSerial &) = delete;
  virtual ~BoardSerial() = default;

  [[nodiscard]] virtual SerialType serial_type() const = 0;
  // Length of the temperature list of the board's statistics record.
  [[nodiscard]] virtual std::uint32_t temp_sensor_count() const = 0;

  virtual boost::asio::awaitable<void> start_sensor_task(Hashboard &hb) = 0;
  virtual boost::asio::awaitable<void> start_heartbeat_task(Hashboard &hb) = 0;
  // Waits for the I2C tasks that the board keeps track of.
  virtual boost::asio::awaitable<void> join_tasks(Hashboard &hb) = 0;
};

} // namespace kestrom::hashboard::serial
