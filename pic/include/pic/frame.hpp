#pragma once
// The PIC's frames and the values taken from its replies.
//
// Request, for n data bytes (the first is the command):
//
// | offset | length | content                                                            |
// |--------|--------|--------------------------------------------------------------------|
// | 0      | 1      | 0x55                                                               |
// | 1      | 1      | 0xAA                                                               |
// | 2      | 1      | L = n + 3, kept to 8 bits                                          |
// | 3      | n      | data                                                               |
// | 3 + n  | 2      | L plus the data bytes, kept to 16 bits, high byte first            |
//
// | data     | reply | frame on the wire            | reply used                       |
// |----------|-------|------------------------------|----------------------------------|
// | 07       | 2     | 55 AA 04 07 00 0B            | no (start sequence)              |
// | 06       | 2     | 55 AA 04 06 00 0A            | no (start sequence)              |
// | 29       | 2     | 55 AA 04 29 00 2D            | no (start sequence)              |
// | 15 01    | 2     | 55 AA 05 15 01 00 1B         | no (start sequence)              |
// | 16       | 5     | 55 AA 04 16 00 1A            | no (heartbeat)                   |
// | 17       | 5     | 55 AA 04 17 00 1B            | bytes 2, 3: version, low first   |
// | 3B s 00  | 2     | 55 AA 06 3B s 00, 0x0041 + s | no (sensor read, step 1)         |
// | 3A       | 7     | 55 AA 04 3A 00 3E            | byte 3: a (step 2)               |
// | 3C s 02  | 7     | 55 AA 06 3C s 02, 0x0044 + s | bytes 3, 4: b, signed, high first|
//
// A sensor reads 7.5 × a + b / 256 °C. Replies carry no checksum; a sensor reading is only taken
// when both replies echo their command in byte 0 and the value lies within what a board sensor
// can read, so that noise on the bus never becomes a temperature.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pic {

[[nodiscard]] std::vector<std::uint8_t> pic_frame(std::span<const std::uint8_t> data);

// The version of a 5-byte version reply.
[[nodiscard]] std::uint16_t version_of(std::span<const std::uint8_t> reply);

// The sensor read's command bytes of steps 2 and 3, and the length of their replies.
inline constexpr std::uint8_t SENSOR_STEP2 = 0x3A;
inline constexpr std::uint8_t SENSOR_STEP3 = 0x3C;
inline constexpr std::size_t SENSOR_REPLY = 7;
// The readings a board sensor can give, in °C.
inline constexpr float SENSOR_MIN = -40.0F;
inline constexpr float SENSOR_MAX = 150.0F;

// A sensor's reading from the step 2 and step 3 replies (7 bytes each); nothing when a reply is
// short, does not echo its command or the value is out of range.
[[nodiscard]] std::optional<float> sensor_value(std::span<const std::uint8_t> step2,
                                                std::span<const std::uint8_t> step3);

} // namespace pic
