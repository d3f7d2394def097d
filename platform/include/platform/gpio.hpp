#pragma once
// GPIO chips and lines as Linux offers them through the GPIO character device, version 1
// ("/dev/gpiochipN"):
//
// | operation            | request                              | code       |
// |----------------------|--------------------------------------|------------|
// | chip line count      | GPIO_GET_CHIPINFO_IOCTL              | 0x8044B401 |
// | request one line     | GPIO_GET_LINEHANDLE_IOCTL            | 0xC16CB403 |
// | read the line        | GPIOHANDLE_GET_LINE_VALUES_IOCTL     | 0xC040B408 |
// | drive the line       | GPIOHANDLE_SET_LINE_VALUES_IOCTL     | 0xC040B409 |
//
// A line handle holds its line until it is destroyed; a second request of a held line fails
// with EBUSY. Values travel in a 64-byte array whose first byte is the line's level.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/error.hpp"

namespace platform {

enum class LineDirection { Input, Output };

// Linux keeps at most 31 bytes of a consumer label; longer labels are cut.
inline constexpr std::size_t MAX_CONSUMER_LENGTH = 31;

struct LineRequest {
  std::uint32_t offset = 0;
  LineDirection direction = LineDirection::Input;
  std::uint8_t default_value = 0; // the level an output line starts at; ignored for inputs
  std::string consumer;
};

class GpioLine {
public:
  virtual ~GpioLine() = default; // gives the line back

  // The line's level, 0 or 1 (an output reads back the level it drives).
  virtual std::expected<std::uint8_t, Error> get_value() = 0;

  // Drives an output line to `value` (any non-zero value is 1).
  virtual std::expected<void, Error> set_value(std::uint8_t value) = 0;
};

class GpioChip {
public:
  virtual ~GpioChip() = default;

  [[nodiscard]] virtual std::uint32_t line_count() const = 0;

  // Requests one line with its consumer label, direction and default value. An offset not below
  // `line_count()` fails with GpioOffsetOutOfRange before anything is asked of the chip.
  std::expected<std::unique_ptr<GpioLine>, Error> request_line(LineRequest request);

protected:
  // The request itself, with the offset checked and the label cut to MAX_CONSUMER_LENGTH.
  virtual std::expected<std::unique_ptr<GpioLine>, Error> request_checked(const LineRequest &request) = 0;
};

} // namespace platform
