/*
 * Table-driven check of the fmt text and the debug() form of each platform::Error kind listed. OS
 * kinds show the errno name and number, GPIO kinds add the line offset, and serial kinds name
 * their step.
 */
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.hpp"

namespace {

TEST(PlatformErrorsTest, TextAndDebugFormOfEveryKind) {
  using Kind = platform::Error::Kind;
  const std::error_code eio{EIO, std::system_category()};
  const std::error_code missing{ENOENT, std::system_category()};
  // Each case is the error, its expected formatted text, then its expected debug text.
  const std::vector<std::tuple<platform::Error, std::string, std::string>> cases{
      {{Kind::Os, eio}, "Input/output error (os error 5)", R"(Os { errno: EIO, message: "Input/output error" })"},
      {platform::os_error(std::make_error_code(std::errc::invalid_argument)), "Invalid argument (os error 22)",
       R"(Os { errno: EINVAL, message: "Invalid argument" })"},
      {{Kind::GpioOpen, eio, 0},
       "Failed to open gpio chip: Input/output error",
       "GpioError { kind: Open, errno: EIO, offset: 0 }"},
      {{Kind::GpioChipInfo, eio, 0},
       "Ioctl to get chip info failed: Input/output error",
       "GpioError { kind: ChipInfo, errno: EIO, offset: 0 }"},
      {{Kind::GpioOffsetOutOfRange, {}, 16},
       "Offset 16 is out of range",
       "GpioError { kind: OffsetOutOfRange, offset: 16 }"},
      {{Kind::GpioRequestLine, eio, 12},
       "Ioctl to get line handle failed: Input/output error",
       "GpioError { kind: RequestLine, errno: EIO, offset: 12 }"},
      {{Kind::GpioGetValues, eio, 15},
       "Ioctl to get line value failed: Input/output error",
       "GpioError { kind: GetValues, errno: EIO, offset: 15 }"},
      {{Kind::GpioSetValues, eio, 12},
       "Ioctl to set line value failed: Input/output error",
       "GpioError { kind: SetValues, errno: EIO, offset: 12 }"},
      {{Kind::SerialOpen, missing},
       "Unable to open serial port: No such file or directory",
       "SerialError { kind: Open, errno: ENOENT }"},
      {{Kind::SerialConfigure, eio},
       "Unable to configure serial port: Input/output error",
       "SerialError { kind: Configure, errno: EIO }"},
      {{Kind::SerialReleaseExclusive, eio},
       "Unable to set serial port exclusive to false",
       "SerialError { kind: ReleaseExclusive, errno: EIO }"},
  };
  // Structured bindings take each tuple in turn, so a failure reports both strings that differ.
  for (const auto &[error, text, debug_text] : cases) {
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(debug(error), debug_text);
  }
}

} // namespace
