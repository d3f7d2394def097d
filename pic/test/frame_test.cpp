#include "pic/frame.hpp"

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
  EXPECT_EQ(pic::version_of(Bytes{0x00, 0x00, 0x34, 0x12, 0x00}), 0x1234);
  struct Case {
    std::uint8_t a;
    std::uint8_t b_hi, b_lo;
    float celsius;
  };
  for (const auto &[a, b_hi, b_lo, celsius] :
       {Case{0, 0x19, 0x80, 25.5f}, Case{0, 0xFF, 0x80, -0.5f}, Case{1, 0x19, 0x80, 33.0f}, Case{0, 0, 0, 0.0f}}) {
    const Bytes step2{0, 0, 0, a, 0, 0, 0};
    const Bytes step3{0, 0, 0, b_hi, b_lo, 0, 0};
    EXPECT_EQ(pic::sensor_value(step2, step3), celsius);
  }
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
       }) {
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(pic::debug(error), debug);
  }
}

} // namespace
