#pragma once
// The board PIC on the board's I2C bus (0x20 on BmSerialBC boards, 0x00 on BmSerialF boards).
//
// An exchange writes a request frame (frame.hpp) one byte per one-byte write, each after selecting
// the PIC's address, waits 100 ms, then reads the reply one byte per one-byte read, each after
// selecting the address again. The first failure ends it, leaving the rest of the frame unsent.
// A read that gives no byte is an error: a PIC that stopped answering must not read as 0 °C.
// Frames and replies are logged at debug, target "pic", as "data [85, 170, 4, 22, 0, 26]" and
// "ret_data: [...]".
//
// The operations need the PIC alone for their whole duration (the start sequence takes 7.7 s):
// callers hold the handle's write lock around each call. The byte transfers run on the blocking
// pool; the pauses are timers, through `platform::scaled`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "pic/frame.hpp"
#include "pic/i2c_error.hpp"
#include "platform/blocking.hpp"
#include "platform/i2c.hpp"

namespace pic {

struct Pic {
  std::unique_ptr<platform::I2cBus> i2c_dev;
  std::uint8_t i2c_addr;
  platform::BlockingExecutor blocking;
};

// The sensors of a BmSerialBC board, at temperature positions 0 to 3.
inline constexpr std::uint8_t SENSORS[] = {0x48, 0x49, 0x4A, 0x4B};

// One exchange; the reply is dropped. `data` must stay valid until the exchange ends.
boost::asio::awaitable<std::expected<void, I2cError>> pic_send(Pic &pic, std::span<const std::uint8_t> data,
                                                               std::size_t reply_length);

// One exchange; the reply's bytes.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, I2cError>>
pic_transfer(Pic &pic, std::span<const std::uint8_t> data, std::size_t reply_length);

// 07; 1 s; 06; 29; 1 s; 29 three times; 3 s; 15 01; 2 s. Every step with a 2-byte reply; the
// first failure ends the sequence.
boost::asio::awaitable<std::expected<void, I2cError>> pic_init_sequence(Pic &pic);

boost::asio::awaitable<std::expected<void, I2cError>> heartbeat(Pic &pic);

boost::asio::awaitable<std::expected<std::uint16_t, I2cError>> get_pic_version(Pic &pic);

// Three exchanges: 3B s 00, 3A, 3C s 02; the reading in °C.
boost::asio::awaitable<std::expected<float, I2cError>> read_pic_sensor(Pic &pic, std::uint8_t sensor);

} // namespace pic
