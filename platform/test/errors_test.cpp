#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpio.hpp"
#include "platform/serial_line.hpp"

namespace {

const std::error_code EIO_CODE{EIO, std::system_category()};

TEST(PlatformErrorsTest, GpioErrorTexts) {
  using Kind = platform::GpioError::Kind;
  const std::vector<std::tuple<platform::GpioError, std::string, std::string>> cases{
      {{Kind::Open, EIO_CODE, 0},
       "Failed to open gpio chip: Input/output error",
       "GpioError { kind: Open, errno: EIO, offset: 0 }"},
      {{Kind::ChipInfo, EIO_CODE, 0},
       "Ioctl to get chip info failed: Input/output error",
       "GpioError { kind: ChipInfo, errno: EIO, offset: 0 }"},
      {{Kind::OffsetOutOfRange, {}, 16},
       "Offset 16 is out of range",
       "GpioError { kind: OffsetOutOfRange, offset: 16 }"},
      {{Kind::RequestLine, EIO_CODE, 12},
       "Ioctl to get line handle failed: Input/output error",
       "GpioError { kind: RequestLine, errno: EIO, offset: 12 }"},
      {{Kind::GetValues, EIO_CODE, 15},
       "Ioctl to get line value failed: Input/output error",
       "GpioError { kind: GetValues, errno: EIO, offset: 15 }"},
      {{Kind::SetValues, EIO_CODE, 12},
       "Ioctl to set line value failed: Input/output error",
       "GpioError { kind: SetValues, errno: EIO, offset: 12 }"},
  };
  for (const auto &[error, text, debug_text] : cases) {
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(debug(error), debug_text);
  }
}

TEST(PlatformErrorsTest, SerialErrorTexts) {
  using Kind = platform::SerialError::Kind;
  const std::error_code missing{ENOENT, std::system_category()};
  const std::vector<std::tuple<platform::SerialError, std::string, std::string>> cases{
      {{Kind::Open, missing},
       "Unable to open serial port: No such file or directory",
       "SerialError { kind: Open, errno: ENOENT }"},
      {{Kind::Configure, EIO_CODE},
       "Unable to configure serial port: Input/output error",
       "SerialError { kind: Configure, errno: EIO }"},
      {{Kind::ReleaseExclusive, EIO_CODE},
       "Unable to set serial port exclusive to false",
       "SerialError { kind: ReleaseExclusive, errno: EIO }"},
  };
  for (const auto &[error, text, debug_text] : cases) {
    EXPECT_EQ(fmt::format("{}", error), text);
    EXPECT_EQ(debug(error), debug_text);
  }
}

} // namespace
