/*
 * Implements PIC exchanges on top of the frame builder. `pic_transfer` builds a frame, writes it
 * byte by byte on the blocking pool, pauses, then reads the reply the same way. `pic_send`
 * discards that reply, and the start sequence, heartbeat, version and sensor operations are built
 * from these two. Every step returns the first `I2cError` it meets unchanged, so the caller learns
 * which bus operation failed.
 */
#include "pic/pic.hpp"

#include <array>
#include <chrono>

#include <fmt/ranges.h>

#include "log.hpp"
#include "platform/path.hpp"

namespace pic {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// Passed through `platform::scaled` at every use, like the start sequence's pauses.
constexpr auto REPLY_WAIT = 100ms;

// A failed address select becomes a Sys error, which is how an absent device (ENXIO) is told apart
// from a transfer error.
std::expected<void, I2cError> select(platform::I2cBus &bus, std::uint8_t address) {
  if (auto selected = bus.select(address); !selected) {
    return std::unexpected(I2cError{I2cError::Kind::Sys, selected.error().code});
  }
  return {};
}

std::expected<void, I2cError> write_frame(platform::I2cBus &bus, std::uint8_t address,
                                          const std::vector<std::uint8_t> &frame) {
  for (const auto byte : frame) {
    if (auto selected = select(bus, address); !selected) {
      return selected;
    }
    const auto written = bus.write(std::span(&byte, 1));
    if (!written) {
      return std::unexpected(I2cError{I2cError::Kind::Io, written.error().code});
    }
    // A write that moved 0 bytes is not reported as a failure by the bus, so it becomes
    // `nothing_written()` rather than passing as success.
    if (*written != 1) {
      return std::unexpected(I2cError{I2cError::Kind::Io, nothing_written()});
    }
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, I2cError> read_reply(platform::I2cBus &bus, std::uint8_t address,
                                                              std::size_t length) {
  // Preallocated to `length` and filled in place. A length of 0 returns an empty vector without
  // touching the bus.
  std::vector<std::uint8_t> reply(length);
  for (auto &byte : reply) {
    if (auto selected = select(bus, address); !selected) {
      return std::unexpected(selected.error());
    }
    const auto read = bus.read(std::span(&byte, 1));
    if (!read) {
      return std::unexpected(I2cError{I2cError::Kind::Io, read.error().code});
    }
    // Without this check, a zero-byte read would leave the preset 0 in the reply.
    if (*read != 1) {
      return std::unexpected(I2cError{I2cError::Kind::Io, nothing_read()});
    }
  }
  return reply;
}

// Static arrays, so the spans handed to `pic_send` stay valid for the whole exchange.
constexpr std::uint8_t STEP_07[] = {0x07};
constexpr std::uint8_t STEP_06[] = {0x06};
constexpr std::uint8_t STEP_29[] = {0x29};
constexpr std::uint8_t STEP_15_01[] = {0x15, 0x01};
constexpr std::uint8_t HEARTBEAT[] = {0x16};
constexpr std::uint8_t VERSION[] = {0x17};
constexpr std::uint8_t SENSOR_STEP2_DATA[] = {SENSOR_STEP2};

// Every step of the start sequence has a 2-byte reply.
awaitable<std::expected<void, I2cError>> send_step(Pic &pic, std::span<const std::uint8_t> data) {
  co_return co_await pic_send(pic, data, 2);
}

} // namespace

awaitable<std::expected<std::vector<std::uint8_t>, I2cError>> pic_transfer(Pic &pic, std::span<const std::uint8_t> data,
                                                                           std::size_t reply_length) {
  // The frame is built on the coroutine's side, then moved into the lambda so it lives on the
  // blocking pool while the coroutine waits.
  auto frame = pic_frame(data);
  log->debug("data [{}]", fmt::join(frame, ", "));
  // The lambdas capture the bus pointer and address by value instead of the `Pic` reference.
  auto *bus = pic.i2c_dev.get();
  const auto address = pic.i2c_addr;
  auto write = [bus, address, frame = std::move(frame)] { return write_frame(*bus, address, frame); };
  if (auto written = co_await platform::run_blocking(pic.blocking, std::move(write)); !written) {
    co_return std::unexpected(written.error());
  }
  // A timer pause, so no pool thread is blocked while the PIC prepares its reply.
  co_await platform::sleep_for(platform::scaled(REPLY_WAIT));
  auto read = [bus, address, reply_length] { return read_reply(*bus, address, reply_length); };
  auto reply = co_await platform::run_blocking(pic.blocking, std::move(read));
  // Only successful replies are logged; errors go back to the caller unlogged.
  if (reply) {
    log->debug("ret_data: [{}]", fmt::join(*reply, ", "));
  }
  co_return reply;
}

awaitable<std::expected<void, I2cError>> pic_send(Pic &pic, std::span<const std::uint8_t> data,
                                                  std::size_t reply_length) {
  if (auto reply = co_await pic_transfer(pic, data, reply_length); !reply) {
    co_return std::unexpected(reply.error());
  }
  co_return std::expected<void, I2cError>{};
}

// The waits total 1 + 1 + 3 + 2 = 7 s. Adding seven exchanges at 100 ms each gives the 7.7 s of
// the header.
awaitable<std::expected<void, I2cError>> pic_init_sequence(Pic &pic) {
  if (auto sent = co_await send_step(pic, STEP_07); !sent) {
    co_return sent;
  }
  co_await platform::sleep_for(platform::scaled(1s));
  if (auto sent = co_await send_step(pic, STEP_06); !sent) {
    co_return sent;
  }
  if (auto sent = co_await send_step(pic, STEP_29); !sent) {
    co_return sent;
  }
  co_await platform::sleep_for(platform::scaled(1s));
  // Three more 29 steps, with no pause between them.
  for (int i = 0; i < 3; ++i) {
    if (auto sent = co_await send_step(pic, STEP_29); !sent) {
      co_return sent;
    }
  }
  co_await platform::sleep_for(platform::scaled(3s));
  if (auto sent = co_await send_step(pic, STEP_15_01); !sent) {
    co_return sent;
  }
  co_await platform::sleep_for(platform::scaled(2s));
  co_return std::expected<void, I2cError>{};
}

awaitable<std::expected<void, I2cError>> heartbeat(Pic &pic) { co_return co_await pic_send(pic, HEARTBEAT, 5); }

awaitable<std::expected<std::uint16_t, I2cError>> get_pic_version(Pic &pic) {
  const auto reply = co_await pic_transfer(pic, VERSION, 5);
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  // The reply is 5 bytes, so bytes 2 and 3 exist.
  co_return version_of(*reply);
}

awaitable<std::expected<float, I2cError>> read_pic_sensor(Pic &pic, std::uint8_t sensor) {
  // The arrays live in the coroutine frame across each `co_await`, which keeps their spans valid
  // through each exchange.
  const std::array<std::uint8_t, 3> step1{0x3B, sensor, 0x00};
  const std::array<std::uint8_t, 3> step3{SENSOR_STEP3, sensor, 0x02};
  // The 2-byte reply of step 1 is discarded.
  if (auto selected = co_await pic_send(pic, step1, 2); !selected) {
    co_return std::unexpected(selected.error());
  }
  const auto a = co_await pic_transfer(pic, SENSOR_STEP2_DATA, SENSOR_REPLY);
  if (!a) {
    co_return std::unexpected(a.error());
  }
  const auto b = co_await pic_transfer(pic, step3, SENSOR_REPLY);
  if (!b) {
    co_return std::unexpected(b.error());
  }
  const auto value = sensor_value(*a, *b);
  // A reply that fails the echo or range checks becomes an Io error, so it is never returned as a
  // temperature.
  if (!value) {
    co_return std::unexpected(I2cError{I2cError::Kind::Io, bad_sensor_reply()});
  }
  co_return *value;
}

} // namespace pic
