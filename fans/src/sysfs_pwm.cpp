/*
 * Performs the sysfs steps for a PWM channel: check that the chip exists, export the channel,
 * write its attributes or read its capture line, then unexport it. Paths are built from the chip
 * and channel numbers under /sys/class/pwm. Every platform failure becomes an Io PwmError that
 * keeps only the OS error code. Export is skipped when the channel folder already exists, and
 * unexport is skipped when it is absent, so repeating either call is harmless.
 */
#include "fans/sysfs_pwm.hpp"

#include <system_error>

#include "platform/path.hpp"
#include "platform/sysfs.hpp"

namespace fans::sysfs_pwm {
namespace {

std::expected<void, PwmError> io(const std::expected<void, platform::Error> &done) {
  if (!done) {
    return std::unexpected(PwmError::from_io(done.error().code));
  }
  return {};
}

bool channel_exists(std::uint32_t chip, std::uint32_t channel) {
  // An error from exists, such as a permission failure, is dropped, and the channel then counts as
  // absent.
  std::error_code ignored;
  return std::filesystem::exists(channel_dir(chip, channel), ignored);
}

} // namespace

std::filesystem::path chip_dir(std::uint32_t chip) {
  return platform::path(fmt::format("/sys/class/pwm/pwmchip{}", chip));
}

std::filesystem::path channel_dir(std::uint32_t chip, std::uint32_t channel) {
  return chip_dir(chip) / fmt::format("pwm{}", channel);
}

std::expected<void, PwmError> check_chip(std::uint32_t chip) {
  std::error_code error;
  if (!std::filesystem::exists(chip_dir(chip), error)) {
    // exists returns false with no error when the path is simply missing, so ENOENT is substituted
    // and callers always get a code.
    if (!error) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return std::unexpected(PwmError::from_io(error));
  }
  return {};
}

std::expected<void, PwmError> export_channel(std::uint32_t chip, std::uint32_t channel) {
  if (channel_exists(chip, channel)) {
    return {};
  }
  // Writing the channel number, for example "1", to the chip's export file asks the kernel to
  // create the pwm1 folder.
  return io(platform::sysfs::write(chip_dir(chip) / "export", std::to_string(channel), platform::sysfs::Create::Yes));
}

std::expected<void, PwmError> unexport_channel(std::uint32_t chip, std::uint32_t channel) {
  if (!channel_exists(chip, channel)) {
    return {};
  }
  return io(platform::sysfs::write(chip_dir(chip) / "unexport", std::to_string(channel), platform::sysfs::Create::Yes));
}

std::expected<void, PwmError> write_attribute(std::uint32_t chip, std::uint32_t channel, std::string_view attribute,
                                              std::string_view value) {
  return io(platform::sysfs::write(channel_dir(chip, channel) / attribute, value));
}

std::expected<std::string, PwmError> read_capture(std::uint32_t chip, std::uint32_t channel) {
  auto line = platform::sysfs::read_line(channel_dir(chip, channel) / "capture");
  if (!line) {
    return std::unexpected(PwmError::from_io(line.error().code));
  }
  return std::move(*line);
}

// The unexport error comes first and the body error second, and each is rendered with the PwmError
// formatter into one Unexpected text.
PwmError unexport_while_handling(const PwmError &unexport, const PwmError &body) {
  return PwmError::unexpected(fmt::format("Failed unexporting due to:\n{}\nwhile handling:\n{}", unexport, body));
}

} // namespace fans::sysfs_pwm
