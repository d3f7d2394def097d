/*
 * Drives one power supply unit over I2C with the protocol of protocol.hpp, and switches it with a
 * GPIO output line. create claims the line at the off level, waits, then probes the type, and it
 * returns only a unit that answers. Every query goes through transaction, which sends a frame one
 * byte per bus write through write_psu_byte, waits, and collects the eight reply bytes one
 * register read at a time through read_psu_reply; check_reply then validates them. Bus work runs
 * on the blocking executor, and every wait passes through platform::scaled. Each good type probe
 * resets range_, while psu_type_ is fixed by create and alone decides whether get_voltage reads
 * back.
 */
#include "psu/bitmain/bitmain_psu.hpp"

#include <array>
#include <utility>

#include "log.hpp"
#include "platform/path.hpp"

namespace psu::bitmain {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;

// The enable line is active low: enable() writes LINE_ON, and the tests see the unit powered while
// the line reads 0.
constexpr std::uint8_t LINE_ON = 0;
constexpr std::uint8_t LINE_OFF = 1;

} // namespace

BitmainPsu::BitmainPsu(std::unique_ptr<platform::I2cBus> i2c, std::unique_ptr<platform::GpioLine> reset_line,
                       std::uint8_t address, platform::BlockingExecutor blocking)
    : i2c_(std::move(i2c)), reset_line_(std::move(reset_line)), address_(address), blocking_(std::move(blocking)) {}

// Order matters: the line is claimed and driven off before any bus traffic, so GPIO failures
// return with nothing sent, and the unit is probed while still switched off.
awaitable<std::expected<BitmainPsu, PsuError>> BitmainPsu::create(std::unique_ptr<platform::I2cBus> i2c,
                                                                  const platform::Platform &platform,
                                                                  const std::filesystem::path &gpio_chip,
                                                                  std::uint32_t line_offset, std::uint8_t address,
                                                                  platform::BlockingExecutor blocking) {
  // Both arguments are used before the first suspension, so a caller's temporaries are safe.
  auto chip = platform.open_gpio_chip(gpio_chip);
  if (!chip) {
    co_return std::unexpected(PsuError::gpio_error(chip.error()));
  }
  auto line = (*chip)->request_line({.offset = line_offset,
                                     .direction = platform::LineDirection::Output,
                                     .default_value = LINE_OFF,
                                     .consumer = std::string(ENABLE_LINE_LABEL)});
  if (!line) {
    co_return std::unexpected(PsuError::gpio_error(line.error()));
  }
  // Settling time after claiming the line, before the first probe.
  co_await platform::sleep_for(platform::scaled(500ms));

  BitmainPsu psu(std::move(i2c), std::move(*line), address, std::move(blocking));
  // Each failed probe is simply retried, whatever its error; running out of TYPE_PROBES reports
  // NotDetected, not the last error seen.
  for (unsigned attempt = 1; attempt <= TYPE_PROBES; ++attempt) {
    if (const auto type = co_await psu.get_psu_type()) {
      // psu_type_ is written only here, so later get_psu_type calls change range_ but never the
      // read-back gate.
      psu.psu_type_ = *type;
      log->debug("got psu type 0x{:02X} in {} tries", *type, attempt);
      co_return psu;
    }
  }
  log->debug("failed to get psu type");
  co_return std::unexpected(PsuError::Kind::NotDetected);
}

// range_ changes only on success; a failed probe leaves the previous range, and later voltage
// codes keep using it.
awaitable<std::expected<std::uint16_t, PsuError>> BitmainPsu::get_psu_type() {
  const auto data = co_await transaction(request_frame(Command::Type), 100ms, 10ms);
  if (!data) {
    co_return std::unexpected(data.error());
  }
  const auto type = reply_value(*data);
  range_ = range_for_type(type);
  co_return type;
}

awaitable<std::expected<std::uint16_t, PsuError>> BitmainPsu::get_psu_fw() {
  const auto data = co_await transaction(request_frame(Command::FirmwareVersion), 10ms, 10ms);
  if (!data) {
    co_return std::unexpected(data.error());
  }
  co_return reply_value(*data);
}

awaitable<std::expected<float, PsuError>> BitmainPsu::get_voltage() {
  // The check uses the type recorded at creation; any other type returns GetVoltageFailed with no
  // bus traffic.
  if (psu_type_ != READBACK_TYPE) {
    co_return std::unexpected(PsuError::Kind::GetVoltageFailed);
  }
  const auto data = co_await transaction(request_frame(Command::ReadVoltage), 100ms, 10ms);
  if (!data) {
    co_return std::unexpected(data.error());
  }
  // The reply value is a code, turned back into millivolts with the current range: code 182 in
  // 11877-15182 gives 12804.
  co_return code_millivolts(reply_value(*data), range_);
}

awaitable<std::expected<void, PsuError>> BitmainPsu::set_voltage(std::uint32_t millivolts) {
  // The request is clamped into range_ before it is mapped to a code, so an out-of-range request
  // sets the nearest end without an error.
  const auto code = voltage_code(millivolts, range_);
  const auto data = co_await transaction(set_voltage_frame(code), 500ms, 10ms);
  if (!data) {
    co_return std::unexpected(data.error());
  }
  // A good checksum is not enough: the data word must equal bytes 2 to 5 of the frame sent, which
  // shows the unit took this code.
  if (*data != set_voltage_echo(code)) {
    co_return std::unexpected(PsuError::Kind::SetVoltageFailed);
  }
  co_return std::expected<void, PsuError>{};
}

awaitable<std::expected<void, PsuError>> BitmainPsu::enable() {
  if (auto set = co_await set_line(LINE_ON); !set) {
    co_return set;
  }
  // Gives the unit time to come up before enable reports success; disable returns without such a
  // wait.
  co_await platform::sleep_for(platform::scaled(500ms));
  co_return std::expected<void, PsuError>{};
}

awaitable<std::expected<void, PsuError>> BitmainPsu::disable() { co_return co_await set_line(LINE_OFF); }

awaitable<std::expected<void, PsuError>> BitmainPsu::set_line(std::uint8_t level) {
  if (auto set = reset_line_->set_value(level); !set) {
    co_return std::unexpected(PsuError::gpio_error(set.error()));
  }
  co_return std::expected<void, PsuError>{};
}

awaitable<std::expected<void, PsuError>> BitmainPsu::write_psu_byte(std::uint8_t byte) {
  auto *bus = i2c_.get();
  // Each frame byte is its own two-byte write of register and byte. The lambda holds a raw bus
  // pointer, so i2c_ must stay alive until the blocking call finishes.
  auto write = [bus, address = address_, byte]() -> std::expected<void, std::error_code> {
    if (auto selected = bus->select(address); !selected) {
      return std::unexpected(selected.error().code);
    }
    const std::array<std::uint8_t, 2> bytes{DATA_REGISTER, byte};
    const auto count = bus->write(bytes);
    if (!count) {
      return std::unexpected(count.error().code);
    }
    // A byte the bus did not take was not sent, whatever the call returned.
    if (*count != bytes.size()) {
      return std::unexpected(short_transfer());
    }
    return {};
  };
  const auto written = co_await platform::run_blocking(blocking_, std::move(write));
  if (!written) {
    co_return std::unexpected(PsuError::i2c_error(written.error()));
  }
  // One millisecond after every byte, the last one included, before the caller's own wait.
  co_await platform::sleep_for(platform::scaled(1ms));
  co_return std::expected<void, PsuError>{};
}

awaitable<std::expected<std::uint32_t, PsuError>> BitmainPsu::read_psu_reply(std::uint8_t command) {
  auto *bus = i2c_.get();
  // Each of the eight bytes is fetched by its own select and write-read of the data register; a
  // failure on any byte drops the bytes read so far and ends the read.
  auto read = [bus, address = address_]() -> std::expected<Reply, std::error_code> {
    Reply bytes{};
    const std::array<std::uint8_t, 1> data_register{DATA_REGISTER};
    for (auto &byte : bytes) {
      if (auto selected = bus->select(address); !selected) {
        return std::unexpected(selected.error().code);
      }
      if (auto got = bus->write_read(address, data_register, std::span(&byte, 1)); !got) {
        return std::unexpected(got.error().code);
      }
    }
    return bytes;
  };
  const auto reply = co_await platform::run_blocking(blocking_, std::move(read));
  if (!reply) {
    co_return std::unexpected(PsuError::i2c_error(reply.error()));
  }
  // The bus read succeeded; check_reply now decides whether the bytes belong to this command.
  co_return check_reply(*reply, command);
}

// Sends the whole frame, waits `before`, reads and checks the reply, then waits `after`. A write
// failure stops the frame at that byte, and nothing is read.
awaitable<std::expected<std::uint32_t, PsuError>> BitmainPsu::transaction(std::vector<std::uint8_t> request,
                                                                          std::chrono::milliseconds before,
                                                                          std::chrono::milliseconds after) {
  for (const auto byte : request) {
    if (auto written = co_await write_psu_byte(byte); !written) {
      co_return std::unexpected(written.error());
    }
  }
  co_await platform::sleep_for(platform::scaled(before));
  // Byte 3 of every frame is the command, so the reply is matched against it; at() throws for a
  // frame shorter than four bytes.
  const auto data = co_await read_psu_reply(request.at(3));
  if (!data) {
    // A failed reply returns without the trailing wait.
    co_return data;
  }
  co_await platform::sleep_for(platform::scaled(after));
  co_return data;
}

} // namespace psu::bitmain
