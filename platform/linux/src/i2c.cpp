/*
 * Talks to devices on one I2C bus through the Linux i2c-dev descriptor. Plain reads and writes go
 * to the address last set by select, which is remembered so that repeating it costs nothing;
 * write_read instead names its address in each message and sends a write and a read as one
 * combined transfer, without touching the remembered address.
 */
#include <cstdint>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform_linux/platform.hpp"

namespace platform_linux {
namespace {

// Pins the request codes to fixed values, so a differing header fails to build.
static_assert(I2C_SLAVE == 0x0703 && I2C_PEC == 0x0708 && I2C_RDWR == 0x0707);

class LinuxI2cBus final : public platform::I2cBus {
public:
  explicit LinuxI2cBus(int fd) : fd_(fd) {}
  ~LinuxI2cBus() override { ::close(fd_); }
  LinuxI2cBus(const LinuxI2cBus &) = delete;
  LinuxI2cBus &operator=(const LinuxI2cBus &) = delete;

  std::expected<void, platform::Error> select(std::uint8_t address) override {
    // The descriptor keeps its address, so selecting it again would only cost two requests.
    if (selected_ == address) {
      return {};
    }
    // Forgotten first: if I2C_SLAVE succeeds and I2C_PEC fails, the descriptor's state is unknown,
    // and the next select must send both requests again.
    selected_.reset();
    // Packet error checking is turned off for every newly selected address.
    if (::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address)) < 0 || ::ioctl(fd_, I2C_PEC, 0UL) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    selected_ = address;
    return {};
  }

  std::expected<std::size_t, platform::Error> write(std::span<const std::uint8_t> bytes) override {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      return std::unexpected(platform::last_os_error());
    }
    // May be fewer bytes than asked for; the count is left to the caller.
    return static_cast<std::size_t>(n);
  }

  std::expected<std::size_t, platform::Error> read(std::span<std::uint8_t> into) override {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return static_cast<std::size_t>(n);
  }

  std::expected<void, platform::Error> write_read(std::uint8_t address, std::span<const std::uint8_t> out,
                                                  std::span<std::uint8_t> in) override {
    // Message lengths are 16-bit: a span of 65536 bytes gets EINVAL instead of a truncated length.
    constexpr auto max_length = std::numeric_limits<__u16>::max();
    if (out.size() > max_length || in.size() > max_length) {
      return std::unexpected(platform::os_error(std::make_error_code(std::errc::invalid_argument)));
    }
    // The kernel never writes through the first message's buffer.
    i2c_msg messages[2] = {
        {address, 0, static_cast<__u16>(out.size()), const_cast<__u8 *>(out.data())},
        {address, I2C_M_RD, static_cast<__u16>(in.size()), in.data()},
    };
    // Both messages go out in one transfer, joined by a repeated start instead of a stop.
    i2c_rdwr_ioctl_data transfer{messages, 2};
    if (::ioctl(fd_, I2C_RDWR, &transfer) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return {};
  }

private:
  int fd_;
  std::optional<std::uint8_t> selected_;
};

} // namespace

std::expected<std::unique_ptr<platform::I2cBus>, platform::Error> open_i2c_bus(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(platform::last_os_error());
  }
  return std::make_unique<LinuxI2cBus>(fd);
}

} // namespace platform_linux
