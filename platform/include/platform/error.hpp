#pragma once
// The one error every platform call returns: the system's error (an errno value) and the step that
// failed. The GPIO and serial steps have texts of their own, which logs and the API show; any other
// step is the system's error alone, written with the common OS-error vocabulary.
//
// | kind                   | text                                                   |
// |------------------------|--------------------------------------------------------|
// | Os                     | "Input/output error (os error 5)"                      |
// | GpioOpen               | "Failed to open gpio chip: <system text>"              |
// | GpioChipInfo           | "Ioctl to get chip info failed: <system text>"         |
// | GpioOffsetOutOfRange   | "Offset <offset> is out of range"                      |
// | GpioRequestLine        | "Ioctl to get line handle failed: <system text>"       |
// | GpioGetValues          | "Ioctl to get line value failed: <system text>"        |
// | GpioSetValues          | "Ioctl to set line value failed: <system text>"        |
// | SerialOpen             | "Unable to open serial port: <system text>"            |
// | SerialConfigure        | "Unable to configure serial port: <system text>"       |
// | SerialReleaseExclusive | "Unable to set serial port exclusive to false"         |

#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace platform {

struct Error {
  enum class Kind : std::uint8_t {
    Os,                     // any call without a text of its own
    GpioOpen,               // the chip's device file cannot be opened
    GpioChipInfo,           // the chip information request failed
    GpioOffsetOutOfRange,   // the line offset is not below the chip's line count
    GpioRequestLine,        // the line-handle request failed (EBUSY: the line is held)
    GpioGetValues,          // reading the line failed
    GpioSetValues,          // driving the line failed (EPERM: the line is an input)
    SerialOpen,             // the port's device file cannot be opened
    SerialConfigure,        // the terminal settings cannot be read or applied
    SerialReleaseExclusive, // giving up exclusive use failed
  };

  Kind kind = Kind::Os;
  std::error_code code;     // the system's error; empty for GpioOffsetOutOfRange
  std::uint32_t offset = 0; // the GPIO line concerned; 0 for chip-wide failures and other devices

  bool operator==(const Error &) const = default;
};

// A call without a text of its own that failed with the system's `code`.
[[nodiscard]] inline Error os_error(std::error_code code) { return {Error::Kind::Os, code}; }

// The failure the last system call left in errno, at step `kind`.
[[nodiscard]] Error last_os_error(Error::Kind kind = Error::Kind::Os, std::uint32_t offset = 0);

// "GpioError { kind: SetValues, errno: EIO, offset: 12 }", "SerialError { kind: Open, errno: ENOENT }",
// Os { errno: EIO, message: "Input/output error" }
[[nodiscard]] std::string debug(const Error &e);

} // namespace platform

template <> struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const platform::Error &e, fmt::format_context &ctx) const;
};
