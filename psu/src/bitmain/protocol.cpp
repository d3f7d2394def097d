/*
 * Builds request frames, checks replies and converts between millivolts and voltage codes. frame
 * assembles header, length, command, optional little-endian value and checksum. set_voltage_echo
 * reuses it, so the expected echo always comes from the same bytes that were sent. check_reply and
 * the conversions depend only on their arguments.
 */
#include "psu/bitmain/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace psu::bitmain {
namespace {

// Steps between the range's top (code 0) and bottom (code 253).
constexpr float CODE_STEPS = 253.0f;
constexpr std::uint32_t CRASHED_DATA = 0xF5F5F5F5;

// Example: the type request is 55 AA 04 02 06 00, since the sum 4 + 2 = 6 is stored low byte
// first.
std::vector<std::uint8_t> frame(Command command, std::optional<std::uint16_t> value) {
  const auto cmd = static_cast<std::uint8_t>(command);
  const std::uint8_t length = value ? 6 : 4;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(length + 2u);
  bytes.push_back(0x55);
  bytes.push_back(0xAA);
  bytes.push_back(length);
  bytes.push_back(cmd);
  std::uint16_t sum = length + cmd;
  if (value) {
    const auto lo = static_cast<std::uint8_t>(*value & 0xFF);
    const auto hi = static_cast<std::uint8_t>(*value >> 8);
    bytes.push_back(lo);
    bytes.push_back(hi);
    sum = static_cast<std::uint16_t>(sum + lo + hi);
  }
  bytes.push_back(static_cast<std::uint8_t>(sum & 0xFF));
  bytes.push_back(static_cast<std::uint8_t>(sum >> 8));
  return bytes;
}

// Little-endian: bytes 06 83 B6 00 give 0x00B68306.
std::uint32_t le32(std::span<const std::uint8_t, 4> b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

} // namespace

std::vector<std::uint8_t> request_frame(Command command) { return frame(command, std::nullopt); }

std::vector<std::uint8_t> set_voltage_frame(std::uint16_t code) { return frame(Command::SetVoltage, code); }

// For code 182, frame bytes 2 to 5 are 06 83 B6 00, so the echo must read 0x00B68306, whose upper
// half is 182 again.
std::uint32_t set_voltage_echo(std::uint16_t code) {
  const auto request = set_voltage_frame(code);
  return le32(std::span<const std::uint8_t, 4>(request.data() + 2, 4));
}

std::expected<std::uint32_t, PsuError> check_reply(const Reply &reply, std::uint8_t command) {
  const auto data = le32(std::span<const std::uint8_t, 4>(reply.data() + 2, 4));
  // Four bytes sum to at most 1020, so the sum never wraps and compares directly with the 16-bit
  // checksum.
  const unsigned sum = reply[2] + reply[3] + reply[4] + reply[5];
  const unsigned checksum = reply[6] | reply[7] << 8;
  if (sum == checksum) {
    if (reply[3] != command) {
      return std::unexpected(PsuError::Kind::ChecksumMismatch);
    }
    return data;
  }
  // The crash pattern counts only when the checksum fails; a matching checksum goes to the command
  // check instead.
  if (data == CRASHED_DATA) {
    return std::unexpected(PsuError::Kind::SegFault);
  }
  return std::unexpected(PsuError::Kind::ChecksumMismatch);
}

VoltageRange range_for_type(std::uint16_t type) {
  switch (type & 0xF0) {
  case 0x40: return {14300.0f, 21360.0f};
  case 0x50: return {20000.0f, 24000.0f};
  default: return {11877.0f, 15182.0f};
  }
}

// Example in 11877-15182: 12800 lies 2382 below the top; 2382 × 253 = 602646, and divided by the
// span 3305 that gives 182.34, rounded to 182. std::clamp needs vmin ≤ vmax.
std::uint16_t voltage_code(std::uint32_t millivolts, VoltageRange range) {
  const float v = std::clamp(static_cast<float>(millivolts), range.vmin, range.vmax);
  const float below_top = range.vmax - v;
  const float scaled = below_top * CODE_STEPS;
  const float code = std::round(scaled / (range.vmax - range.vmin));
  if (std::isnan(code) || code <= 0.0f) {
    return 0;
  }
  if (code >= static_cast<float>(std::numeric_limits<std::uint16_t>::max())) {
    return std::numeric_limits<std::uint16_t>::max();
  }
  return static_cast<std::uint16_t>(code);
}

// Inverse of voltage_code: code 182 drops 3305 × 182 / 253 ≈ 2377.5 mV from 15182, which rounds to
// 12804, so a round trip can differ by a few millivolts.
float code_millivolts(std::uint16_t code, VoltageRange range) {
  const float span = range.vmax - range.vmin;
  const float scaled = span * static_cast<float>(code);
  const float drop = scaled / CODE_STEPS;
  return std::round(range.vmax - drop);
}

} // namespace psu::bitmain
