/*
 * Checks frame bytes against known request frames, version and sensor decoding across valid,
 * boundary and corrupt replies, and the display and debug texts of each error kind.
 */
#include "pic/frame.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "pic/i2c_error.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(PicFrameTest, Frames) {
  struct Case {
    Bytes data;
    Bytes frame;
  };
  // Every frame must match exactly, checksum bytes included.
  for (const auto &[data, frame] : std::vector<Case>{
           {{0x07}, {0x55, 0xAA, 0x04, 0x07, 0x00, 0x0B}},
           {{0x06}, {0x55, 0xAA, 0x04, 0x06, 0x00, 0x0A}},
           {{0x29}, {0x55, 0xAA, 0x04, 0x29, 0x00, 0x2D}},
           {{0x15, 0x01}, {0x55, 0xAA, 0x05, 0x15, 0x01, 0x00, 0x1B}},
           {{0x16}, {0x55, 0xAA, 0x04, 0x16, 0x00, 0x1A}},
           {{0x17}, {0x55, 0xAA, 0x04, 0x17, 0x00, 0x1B}},
           {{0x3B, 0x48, 0x00}, {0x55, 0xAA, 0x06, 0x3B, 0x48, 0x00, 0x00, 0x89}},
           {{0x3A}, {0x55, 0xAA, 0x04, 0x3A, 0x00, 0x3E}},
           {{0x3C, 0x48, 0x02}, {0x55, 0xAA, 0x06, 0x3C, 0x48, 0x02, 0x00, 0x8C}},
           // The sum carries into the high byte.
           {{0x3C, 0xFF, 0x02}, {0x55, 0xAA, 0x06, 0x3C, 0xFF, 0x02, 0x01, 0x43}},
       }) {
    EXPECT_EQ(pic::pic_frame(data), frame);
  }
}

TEST(PicFrameTest, VersionAndSensorValues) {
  // Bytes 2 and 3 are read low byte first, giving 0x1234.
  EXPECT_EQ(pic::version_of(Bytes{0x00, 0x00, 0x34, 0x12, 0x00}), 0x1234);
  struct Case {
    std::uint8_t a;
    std::uint8_t b_hi, b_lo;
    std::optional<float> celsius;
    // The echo bytes default to the correct commands, so most cases vary only the value.
    std::uint8_t echo2 = 0x3A, echo3 = 0x3C;
  };
  for (const auto &[a, b_hi, b_lo, celsius, echo2, echo3] : {
           // 0x1980 / 256 = 25.5; 0xFF80 is -128, giving -0.5; a = 1 adds 7.5 to make 33.0.
           // Further cases: 20 × 7.5 = 150 is accepted, and one more 1/256 is rejected. 0xD800 /
           // 256 = -40 is accepted and 0xD7FF falls just below. 255 × 7.5 = 1912.5 is rejected. A
           // wrong echo in either reply also rejects.
           Case{0, 0x19, 0x80, 25.5f}, Case{0, 0xFF, 0x80, -0.5f}, Case{1, 0x19, 0x80, 33.0f}, Case{0, 0, 0, 0.0f},
           Case{20, 0, 0, 150.0f}, Case{20, 0, 1, std::nullopt}, // above what a board sensor reads
           Case{0, 0xD8, 0x00, -40.0f},                          // -40
           Case{0, 0xD7, 0xFF, std::nullopt},                    // below
           Case{255, 0, 0, std::nullopt},                        // all ones on the bus
           Case{0, 0x19, 0x80, std::nullopt, 0x00, 0x3C},        // a dead PIC reads zeros
           Case{0, 0x19, 0x80, std::nullopt, 0x3A, 0x3A},        // the step-2 reply again
       }) {
    // Only bytes 0 and 3 of step 2, and bytes 0, 3 and 4 of step 3, are read; the other bytes are
    // zero.
    const Bytes step2{echo2, 0, 0, a, 0, 0, 0};
    const Bytes step3{echo3, 0, 0, b_hi, b_lo, 0, 0};
    // The streamed inputs identify the failing case in the output.
    EXPECT_EQ(pic::sensor_value(step2, step3), celsius) << int(a) << " " << int(b_hi) << " " << int(b_lo);
  }
  // A 4-byte step-2 reply fails the length check even though its echo is correct.
  EXPECT_EQ(pic::sensor_value(Bytes{0x3A, 0, 0, 1}, Bytes{0x3C, 0, 0, 0, 0, 0, 0}), std::nullopt) << "short";
}

TEST(PicFrameTest, ErrorTexts) {
  struct Case {
    pic::I2cError error;
    std::string text, debug;
  };
  for (const auto &[error, text, debug] : std::vector<Case>{
           {{pic::I2cError::Kind::Sys, std::error_code(ENXIO, std::system_category())},
            "ENXIO: No such device or address",
            "Sys(ENXIO)"},
           {{pic::I2cError::Kind::Io, std::error_code(EREMOTEIO, std::system_category())},
            "Remote I/O error (os error 121)",
            "Io(Os { errno: EREMOTEIO, message: \"Remote I/O error\" })"},
           {{pic::I2cError::Kind::Io, pic::nothing_read()},
            "failed to fill whole buffer",
            "Io(Custom { message: \"failed to fill whole buffer\" })"},
           {{pic::I2cError::Kind::Io, pic::bad_sensor_reply()},
            "invalid sensor reply",
            "Io(Custom { message: \"invalid sensor reply\" })"},
       }) {
    // Formatting with `{}` goes through the `fmt::formatter<pic::I2cError>` specialization.
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(pic::debug(error), debug);
  }
}

} // namespace
