/*
 * Builds PIC request frames and decodes the version and sensor replies. Sensor decoding validates
 * both replies before producing a temperature.
 */
#include "pic/frame.hpp"

namespace pic {

std::vector<std::uint8_t> pic_frame(std::span<const std::uint8_t> data) {
  // Truncated to 8 bits; one data byte gives 4.
  const auto length = static_cast<std::uint8_t>(data.size() + 3);
  std::uint16_t checksum = length;
  std::vector<std::uint8_t> frame{0x55, 0xAA, length};
  for (const auto byte : data) {
    frame.push_back(byte);
    // The sum wraps at 16 bits. For 3C FF 02: 6 + 60 + 255 + 2 = 323 = 0x143, sent as 01 43.
    checksum = static_cast<std::uint16_t>(checksum + byte);
  }
  frame.push_back(static_cast<std::uint8_t>(checksum >> 8));
  frame.push_back(static_cast<std::uint8_t>(checksum & 0xFF));
  return frame;
}

std::uint16_t version_of(std::span<const std::uint8_t> reply) {
  // Byte 2 is low and byte 3 is high, so 34 12 gives 0x1234.
  return static_cast<std::uint16_t>(reply[2] + 256 * reply[3]);
}

std::optional<float> sensor_value(std::span<const std::uint8_t> step2, std::span<const std::uint8_t> step3) {
  if (step2.size() < SENSOR_REPLY || step3.size() < SENSOR_REPLY || step2[0] != SENSOR_STEP2 ||
      step3[0] != SENSOR_STEP3) {
    return std::nullopt;
  }
  const float a = step2[3];
  // Two's complement, high byte first: FF 80 is -128, which is -0.5 °C.
  const auto b = static_cast<std::int16_t>(static_cast<std::uint16_t>(step3[3] << 8 | step3[4]));
  const float celsius = 7.5f * a + static_cast<float>(b) / 256.0f;
  // Both bounds are inclusive: a = 20 with b = 0 gives exactly 150.0 and passes, while a = 255
  // gives 1912.5 and is rejected.
  if (!(celsius >= SENSOR_MIN && celsius <= SENSOR_MAX)) {
    return std::nullopt;
  }
  return celsius;
}

} // namespace pic
