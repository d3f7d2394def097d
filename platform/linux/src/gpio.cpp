/*
 * Drives GPIO lines through the Linux character-device interface of one chip. Opening reads the
 * chip's line count once; each request asks the chip descriptor for a handle on a single line and
 * wraps the new descriptor in a line object that reads and writes only that line's value. Chip and
 * line objects each close their own descriptor.
 */
#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform_linux/platform.hpp"

namespace platform_linux {
namespace {

// Pins the request codes the header defines to fixed values, so a header that differs fails to
// build instead of sending a wrong request.
static_assert(GPIO_GET_CHIPINFO_IOCTL == 0x8044B401 && GPIO_GET_LINEHANDLE_IOCTL == 0xC16CB403 &&
              GPIOHANDLE_GET_LINE_VALUES_IOCTL == 0xC040B408 && GPIOHANDLE_SET_LINE_VALUES_IOCTL == 0xC040B409);
// The label field takes MAX_CONSUMER_LENGTH characters plus a NUL; since the request is
// zero-initialised, copying a consumer of at most that length leaves it terminated.
static_assert(sizeof(gpiohandle_request{}.consumer_label) == platform::MAX_CONSUMER_LENGTH + 1);

using Kind = platform::Error::Kind;

class LinuxGpioLine final : public platform::GpioLine {
public:
  LinuxGpioLine(int fd, std::uint32_t offset) : fd_(fd), offset_(offset) {}
  ~LinuxGpioLine() override { ::close(fd_); }
  LinuxGpioLine(const LinuxGpioLine &) = delete;
  LinuxGpioLine &operator=(const LinuxGpioLine &) = delete;

  std::expected<std::uint8_t, platform::Error> get_value() override {
    gpiohandle_data data{};
    if (::ioctl(fd_, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) {
      return std::unexpected(platform::last_os_error(Kind::GpioGetValues, offset_));
    }
    // The handle holds one line, so only the first value slot is filled.
    return data.values[0];
  }

  std::expected<void, platform::Error> set_value(std::uint8_t value) override {
    gpiohandle_data data{};
    // Any nonzero value drives the line high: set_value(7) writes 1.
    data.values[0] = value != 0 ? 1 : 0;
    if (::ioctl(fd_, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) {
      return std::unexpected(platform::last_os_error(Kind::GpioSetValues, offset_));
    }
    return {};
  }

private:
  int fd_;
  std::uint32_t offset_;
};

class LinuxGpioChip final : public platform::GpioChip {
public:
  LinuxGpioChip(int fd, std::uint32_t lines) : fd_(fd), lines_(lines) {}
  ~LinuxGpioChip() override { ::close(fd_); }
  LinuxGpioChip(const LinuxGpioChip &) = delete;
  LinuxGpioChip &operator=(const LinuxGpioChip &) = delete;

  [[nodiscard]] std::uint32_t line_count() const override { return lines_; }

protected:
  std::expected<std::unique_ptr<platform::GpioLine>, platform::Error>
  request_checked(const platform::LineRequest &request) override {
    gpiohandle_request handle{};
    handle.lineoffsets[0] = request.offset;
    handle.flags =
        request.direction == platform::LineDirection::Output ? GPIOHANDLE_REQUEST_OUTPUT : GPIOHANDLE_REQUEST_INPUT;
    // Nonzero becomes 1, as in set_value.
    handle.default_values[0] = request.default_value != 0 ? 1 : 0;
    std::copy_n(request.consumer.begin(), request.consumer.size(), handle.consumer_label);
    handle.lines = 1;
    if (::ioctl(fd_, GPIO_GET_LINEHANDLE_IOCTL, &handle) < 0) {
      return std::unexpected(platform::last_os_error(Kind::GpioRequestLine, request.offset));
    }
    // The kernel returns a new descriptor for the line in handle.fd, which the line object closes.
    return std::make_unique<LinuxGpioLine>(handle.fd, request.offset);
  }

private:
  int fd_;
  std::uint32_t lines_;
};

} // namespace

std::expected<std::unique_ptr<platform::GpioChip>, platform::Error> open_gpio_chip(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(platform::last_os_error(Kind::GpioOpen));
  }
  gpiochip_info info{};
  if (::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    // The error is taken before close, which could overwrite errno.
    const auto error = platform::last_os_error(Kind::GpioChipInfo);
    ::close(fd);
    return std::unexpected(error);
  }
  return std::make_unique<LinuxGpioChip>(fd, info.lines);
}

} // namespace platform_linux
