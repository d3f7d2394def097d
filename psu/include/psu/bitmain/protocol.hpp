#pragma once
// The power supply's byte protocol on I2C (slave 0x10, every byte through register 0x11).
//
// Frame, both directions:
//
// | offset | size   | content                                                                 |
// |--------|--------|-------------------------------------------------------------------------|
// | 0      | 1      | 0x55                                                                    |
// | 1      | 1      | 0xAA                                                                    |
// | 2      | 1      | length: bytes from here through the checksum (4, or 6 with a value)    |
// | 3      | 1      | command                                                                 |
// | 4      | 0 or 2 | value, little-endian                                                    |
// | 4 or 6 | 2      | 16-bit sum of length, command and value bytes, little-endian            |
//
// | command | request                   | reply value (bytes 4, 5)                            |
// |---------|---------------------------|-----------------------------------------------------|
// | 0x01    | 55 AA 04 01 05 00         | firmware version                                    |
// | 0x02    | 55 AA 04 02 06 00         | type code                                           |
// | 0x03    | 55 AA 04 03 07 00         | voltage code N                                      |
// | 0x83    | 55 AA 06 83 Nlo Nhi Clo Chi, C = 0x89 + Nlo + Nhi | echo: bytes 2-5 are 06 83 Nlo Nhi |
//
// A reply is 8 bytes; its header is ignored and bytes 2 to 5, read as one little-endian word, are
// its data (the value is the upper half). Voltage codes run over 253 steps: N = 0 is the top of
// the unit's range, N = 253 the bottom. All voltage arithmetic is single precision, in the order
// written, so the codes match the unit's own.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "psu/bitmain/psu_error.hpp"

namespace psu::bitmain {

inline constexpr std::uint8_t DATA_REGISTER = 0x11;
inline constexpr std::size_t REPLY_LENGTH = 8;

enum class Command : std::uint8_t {
  FirmwareVersion = 0x01,
  Type = 0x02,
  ReadVoltage = 0x03,
  SetVoltage = 0x83,
};

// A request without a value: 55 AA 04 cmd sum.
[[nodiscard]] std::vector<std::uint8_t> request_frame(Command command);

// The set-voltage request for code N: 55 AA 06 83 Nlo Nhi Clo Chi.
[[nodiscard]] std::vector<std::uint8_t> set_voltage_frame(std::uint16_t code);

// The data word a reply must carry to echo a set-voltage request for code N.
[[nodiscard]] std::uint32_t set_voltage_echo(std::uint16_t code);

using Reply = std::array<std::uint8_t, REPLY_LENGTH>;

// The reply's data when its checksum holds and its command byte (byte 3) is the request's; SegFault
// when bytes 2 to 5 are all 0xF5 (the unit's firmware has crashed) and the checksum does not hold;
// ChecksumMismatch otherwise: a stale reply to another request must not pass for this one's.
[[nodiscard]] std::expected<std::uint32_t, PsuError> check_reply(const Reply &reply, std::uint8_t command);

// The 16-bit value of a reply's data.
[[nodiscard]] constexpr std::uint16_t reply_value(std::uint32_t data) { return static_cast<std::uint16_t>(data >> 16); }

// The output range of a unit, in mV.
struct VoltageRange {
  float vmin;
  float vmax;
};

// By the type code's bits 4 to 7: 0x40 → 14300-21360, 0x50 → 20000-24000, else 11877-15182.
[[nodiscard]] VoltageRange range_for_type(std::uint16_t type);

// The code for `millivolts`, clamped to the range first; saturates to 0..65535 (NaN gives 0).
[[nodiscard]] std::uint16_t voltage_code(std::uint32_t millivolts, VoltageRange range);

// The whole number of millivolts that code N stands for.
[[nodiscard]] float code_millivolts(std::uint16_t code, VoltageRange range);

} // namespace psu::bitmain
