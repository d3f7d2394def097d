/*
 * Simulates a power supply on a byte bus. Bytes written to the data register feed a frame
 * assembler, and each complete request is logged, counted and answered. The answer waits in a byte
 * queue that reads of the data register drain. Answers report the firmware, the type or the
 * voltage code, and a set-voltage request stores a new code. Tests steer the answers with a
 * standing fault, a fault for the next few frames, or one queued reply that replaces the next
 * answer.
 */
#include "sim/psu_model.hpp"

#include <algorithm>
#include <utility>

namespace sim {
namespace {

constexpr std::uint8_t DATA_REGISTER = 0x11;
constexpr std::uint8_t SET_VOLTAGE = 0x83;

// A frame is 55 AA 06, the command, the value's low byte, its high byte, then the 16-bit sum of
// the length byte, the command and both value bytes, low byte first. Command 0x02 with value
// 0x0071 gives 55 AA 06 02 71 00 79 00.
PsuModel::Reply reply_frame(std::uint8_t command, std::uint16_t value) {
  const auto lo = static_cast<std::uint8_t>(value & 0xFF);
  const auto hi = static_cast<std::uint8_t>(value >> 8);
  const unsigned sum = 0x06 + command + lo + hi;
  return {
      0x55, 0xAA, 0x06, command, lo, hi, static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>(sum >> 8)};
}

} // namespace

PsuModel::PsuModel(std::uint16_t type, std::uint16_t firmware) : type_(type), firmware_(firmware) {}

void PsuModel::set_type(std::uint16_t type) {
  std::lock_guard lock(mutex_);
  type_ = type;
}

void PsuModel::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void PsuModel::fail_next(unsigned count, Fault fault) {
  std::lock_guard lock(mutex_);
  failing_ = count;
  failing_fault_ = fault;
}

void PsuModel::queue_reply(const Reply &reply) {
  std::lock_guard lock(mutex_);
  queued_ = reply;
}

void PsuModel::on_request(std::function<void(std::uint8_t command)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::vector<std::vector<std::uint8_t>> PsuModel::requests() const {
  std::lock_guard lock(mutex_);
  return {requests_.begin(), requests_.end()};
}

unsigned PsuModel::count(std::uint8_t command) const {
  std::lock_guard lock(mutex_);
  return counts_[command];
}

std::uint16_t PsuModel::voltage_code() const {
  std::lock_guard lock(mutex_);
  return code_;
}

double PsuModel::output_millivolts() const {
  std::lock_guard lock(mutex_);
  double vmin = 11877, vmax = 15182;
  // The high nibble of the type picks the range, and code 0 gives the top of it. By default code 0
  // is 15182 mV and code 253 is 11877 mV; type 0x41 with code 100 gives about 18569 mV.
  if ((type_ & 0xF0) == 0x40) {
    vmin = 14300, vmax = 21360;
  } else if ((type_ & 0xF0) == 0x50) {
    vmin = 20000, vmax = 24000;
  }
  return vmax - (vmax - vmin) * code_ / 253.0;
}

// Reads fault_ without locking, so callers must hold mutex_.
std::optional<std::error_code> PsuModel::refusal() const {
  if (fault_ == Fault::Nak) {
    return platform_sim::not_acknowledged();
  }
  return std::nullopt;
}

std::expected<void, std::error_code> PsuModel::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (const auto refused = refusal()) {
    return std::unexpected(*refused);
  }
  if (bytes.size() == 2 && bytes[0] == DATA_REGISTER) {
    take(bytes[1]);
  }
  return {};
}

std::expected<std::size_t, std::error_code> PsuModel::write_some(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(mutex_);
    // A short write accepts nothing and leaves the model untouched. The lock is let go before
    // write, because write takes it again.
    if (fault_ == Fault::ShortWrite) {
      return 0;
    }
  }
  if (auto written = write(bytes); !written) {
    return std::unexpected(written.error());
  }
  return bytes.size();
}

std::expected<void, std::error_code> PsuModel::read(std::span<std::uint8_t> into) {
  std::lock_guard lock(mutex_);
  if (const auto refused = refusal()) {
    return std::unexpected(*refused);
  }
  // Bytes past the end of the queued answer read as 0xFF, and so does every byte while no answer
  // is waiting.
  for (auto &byte : into) {
    byte = 0xFF;
    if (!reply_.empty()) {
      byte = reply_.front();
      reply_.pop_front();
    }
  }
  return {};
}

std::expected<void, std::error_code> PsuModel::write_read(std::span<const std::uint8_t> out,
                                                          std::span<std::uint8_t> in) {
  {
    std::lock_guard lock(mutex_);
    if (const auto refused = refusal()) {
      return std::unexpected(*refused);
    }
  }
  // Only the data register holds anything to read.
  if (out.size() != 1 || out[0] != DATA_REGISTER) {
    std::fill(in.begin(), in.end(), 0xFF);
    return {};
  }
  // The lock is released above because read takes it itself.
  return read(in);
}

void PsuModel::take(std::uint8_t byte) {
  // A 0x55 that starts a new frame drops any unread answer, so the next read only sees a reply to
  // the new request.
  if (frames_.idle() && byte == 0x55) {
    reply_.clear();
  }
  if (auto frame = frames_.take(byte)) {
    // Byte 3 of a frame is its command. The log keeps only the newest KEPT_REQUESTS frames, and
    // the listener is called while mutex_ is still held.
    ++counts_[(*frame)[3]];
    requests_.push_back(*frame);
    if (requests_.size() > KEPT_REQUESTS) {
      requests_.pop_front();
    }
    if (listener_) {
      listener_((*frame)[3]);
    }
    answer(*frame);
  }
}

void PsuModel::answer(const std::vector<std::uint8_t> &request) {
  // A queued reply answers any frame, even one with an unknown command, and is used only once.
  // Fault settings are not consulted and failing_ is not spent.
  if (queued_) {
    reply_.assign(queued_->begin(), queued_->end());
    queued_.reset();
    return;
  }
  Fault fault = fault_;
  // Each frame that gets this far spends one failing count, unknown commands included, and
  // failing_fault_ replaces fault_ for that frame.
  if (failing_ > 0) {
    --failing_;
    fault = failing_fault_;
  }
  const std::uint8_t command = request[3];
  std::uint16_t value = 0;
  switch (command) {
  case 0x01: value = firmware_; break;
  case 0x02: value = type_; break;
  case 0x03: value = code_; break;
  case SET_VOLTAGE:
    // The requested code is little-endian in bytes 4 and 5, and it is stored only when no fault
    // applies.
    value = static_cast<std::uint16_t>(request[4] | request[5] << 8);
    if (fault == Fault::None) {
      code_ = value;
    }
    break;
  // Unknown commands get no answer.
  default: return;
  }
  if (fault == Fault::WrongEcho && command == SET_VOLTAGE) {
    value = static_cast<std::uint16_t>(value + 1);
  }
  auto reply = reply_frame(command, value);
  if (fault == Fault::Stale && last_reply_) {
    reply = *last_reply_;
  }
  // last_reply_ is saved before the damage below, so a later stale answer repeats an intact frame.
  last_reply_ = reply;
  switch (fault) {
  case Fault::Silent: return;
  case Fault::BadChecksum: reply[6] = static_cast<std::uint8_t>(reply[6] + 1); break;
  // A crashed supply keeps the 55 AA start and fills the rest of the frame with 0xF5.
  case Fault::Crashed: std::fill(reply.begin() + 2, reply.end(), 0xF5); break;
  default: break;
  }
  reply_.assign(reply.begin(), reply.end());
}

} // namespace sim
