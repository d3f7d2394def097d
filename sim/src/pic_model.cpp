/*
 * Models a board PIC on an I2C bus. Writes feed bytes into a frame decoder, and each complete
 * frame's payload is logged, counted towards heartbeats and the start sequence, passed to
 * listeners and then answered. The answer replaces the bytes that later reads return. Every public
 * method takes mutex_. Tests can set the version, the temperature of each sensor, permanent NAKs,
 * a single NAK on a later write, and reads that return no bytes.
 */
#include "sim/pic_model.hpp"
#include "common/clock.hpp"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// a whole 7.5 °C steps and b the rest in 1/256 °C; a negative reading is all in b.
std::pair<std::uint8_t, std::int16_t> encode(float celsius) {
  // Example: 30.3 °C gives a = floor(4.04) = 4 and b = round(0.3 × 256) = 77; -5 °C gives a = 0
  // and b = -1280; a is capped at 255.
  const float steps = celsius > 0.0f ? std::min(std::floor(celsius / 7.5f), 255.0f) : 0.0f;
  const float rest = std::round((celsius - 7.5f * steps) * 256.0f);
  return {static_cast<std::uint8_t>(steps), static_cast<std::int16_t>(std::clamp(rest, -32768.0f, 32767.0f))};
}

// Seven payloads that must arrive in this order before started reports true.
const std::vector<std::vector<std::uint8_t>> &start_sequence() {
  static const std::vector<std::vector<std::uint8_t>> sequence{{0x07}, {0x06}, {0x29},      {0x29},
                                                               {0x29}, {0x29}, {0x15, 0x01}};
  return sequence;
}

} // namespace

PicModel::PicModel(std::uint16_t version) : version_(version) {}

void PicModel::set_version(std::uint16_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}

void PicModel::set_temperature(std::uint8_t sensor, float celsius) {
  std::lock_guard lock(mutex_);
  temperatures_[sensor] = celsius;
}

void PicModel::set_nak(bool nak) {
  std::lock_guard lock(mutex_);
  nak_ = nak;
}

void PicModel::set_zero_reads(bool zero) {
  std::lock_guard lock(mutex_);
  zero_reads_ = zero;
}

void PicModel::nak_write(unsigned n) {
  std::lock_guard lock(mutex_);
  nak_write_in_ = n;
}

std::vector<PicModel::Command> PicModel::commands() const {
  std::lock_guard lock(mutex_);
  return {commands_.begin(), commands_.end()};
}

std::vector<std::uint8_t> PicModel::bytes() const {
  std::lock_guard lock(mutex_);
  return {bytes_.begin(), bytes_.end()};
}

unsigned PicModel::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

bool PicModel::started() const {
  std::lock_guard lock(mutex_);
  return start_matched_ == start_sequence().size();
}

void PicModel::on_frame(std::function<void(const std::vector<std::uint8_t> &)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

std::expected<void, std::error_code> PicModel::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (nak_) {
    return std::unexpected(platform_sim::not_acknowledged());
  }
  // nak_write(3) lets two writes through and NAKs the third, then clears itself; while nak_ is set
  // the countdown does not move.
  if (nak_write_in_ && --*nak_write_in_ == 0) {
    nak_write_in_.reset();
    return std::unexpected(platform_sim::not_acknowledged());
  }
  for (const auto byte : bytes) {
    bytes_.push_back(byte);
    // Only the newest PIC_BYTES_KEEP bytes are kept.
    if (bytes_.size() > PIC_BYTES_KEEP) {
      bytes_.pop_front();
    }
    take(byte);
  }
  return {};
}

std::expected<void, std::error_code> PicModel::read(std::span<std::uint8_t> into) {
  std::lock_guard lock(mutex_);
  if (nak_) {
    return std::unexpected(platform_sim::not_acknowledged());
  }
  // Once the queued reply runs out, the rest of the buffer is filled with zeros.
  for (auto &byte : into) {
    byte = 0x00;
    if (!reply_.empty()) {
      byte = reply_.front();
      reply_.pop_front();
    }
  }
  return {};
}

// read locks mutex_ itself, so this guard's scope closes before the call.
std::expected<std::size_t, std::error_code> PicModel::read_some(std::span<std::uint8_t> into) {
  {
    std::lock_guard lock(mutex_);
    // In this mode the read reports 0 bytes and leaves the reply queued; a NAK takes precedence.
    if (zero_reads_ && !nak_) {
      return 0;
    }
  }
  if (auto read_all = read(into); !read_all) {
    return std::unexpected(read_all.error());
  }
  return into.size();
}

void PicModel::take(std::uint8_t byte) {
  if (auto frame = frames_.take(byte)) {
    // The payload is the frame without its first three and last two bytes.
    const std::vector<std::uint8_t> data(frame->begin() + 3, frame->end() - 2);
    count(data);
    commands_.push_back({data, common::Clock::now()});
    if (commands_.size() > PIC_COMMANDS_KEEP) {
      commands_.pop_front();
    }
    // Listeners run while mutex_ is held.
    for (const auto &listener : listeners_) {
      listener(data);
    }
    answer(data);
  }
}

void PicModel::count(const std::vector<std::uint8_t> &data) {
  if (data == std::vector<std::uint8_t>{0x16}) {
    ++heartbeats_;
  }
  // Once the whole start sequence has arrived in order the PIC stays started; until then a step
  // out of order starts the match again.
  const auto &sequence = start_sequence();
  if (start_matched_ < sequence.size()) {
    // Example: after {0x07} and {0x06}, another {0x07} leaves the match at 1 rather than 0,
    // because it can start a new sequence.
    start_matched_ = data == sequence[start_matched_] ? start_matched_ + 1 : (data == sequence[0] ? 1 : 0);
  }
}

void PicModel::answer(const std::vector<std::uint8_t> &data) {
  std::vector<std::uint8_t> reply;
  const auto temperature = [&](std::uint8_t sensor) {
    const auto it = temperatures_.find(sensor);
    // A sensor with no set temperature reads as 25 °C.
    return encode(it == temperatures_.end() ? 25.0f : it->second);
  };
  // Any payload reaching here has at least one byte, as data[0] is read at once.
  switch (data[0]) {
  case 0x16: reply = {0x16, 0x00, 0x00, 0x00, 0x00}; break;
  case 0x17:
    // The version goes low byte first.
    reply = {0x17, 0x00, static_cast<std::uint8_t>(version_ & 0xFF), static_cast<std::uint8_t>(version_ >> 8), 0x00};
    break;
  case 0x3B:
    if (data.size() > 1) {
      selected_ = data[1];
    }
    reply = {0x3B, 0x00};
    break;
  // Reports the whole 7.5 °C steps of the sensor chosen by the last 0x3B command.
  case 0x3A: reply = {0x3A, 0x00, 0x00, temperature(selected_).first, 0x00, 0x00, 0x00}; break;
  case 0x3C: {
    // The rest goes high byte first, as the bits of the signed 16-bit value; a sensor byte in the
    // command takes precedence over the selected sensor.
    const auto b = static_cast<std::uint16_t>(temperature(data.size() > 1 ? data[1] : selected_).second);
    reply = {0x3C, 0x00, 0x00, static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(b & 0xFF), 0x00, 0x00};
    break;
  }
  default: reply = {data[0], 0x00}; break;
  }
  // Each command replaces any reply not yet read.
  reply_.assign(reply.begin(), reply.end());
}

} // namespace sim
