/*
 * Opens the co-processor's rpmsg tty, configures it and hands the descriptor to an Asio serial
 * port whose writes run as coroutines. Opening holds the port exclusive only while its settings
 * are applied, then releases it; any failing step closes the descriptor and returns an error of
 * that step's kind. Boost error codes of the system category become std system codes, so they
 * compare with errno values.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform_linux/platform.hpp"

namespace platform_linux {
namespace {

namespace asio = boost::asio;

std::error_code to_std(const boost::system::error_code &ec) {
  if (ec.category() == boost::system::system_category()) {
    return {ec.value(), std::system_category()};
  }
  // Other categories fall back to Boost's own conversion.
  return ec;
}

class LinuxSerialLine final : public platform::SerialLine {
public:
  explicit LinuxSerialLine(asio::serial_port port) : port_(std::move(port)) {}

  // bytes is held by value in the coroutine frame, so the buffer stays alive across the
  // suspension; as_tuple yields a failure as a code instead of throwing.
  asio::awaitable<std::expected<void, platform::Error>> write(std::string bytes) override {
    const auto [ec, written] =
        co_await asio::async_write(port_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return std::unexpected(platform::os_error(to_std(ec)));
    }
    co_return std::expected<void, platform::Error>{};
  }

private:
  asio::serial_port port_;
};

// Raw 8N1 at 38400 baud, receiver on, modem lines and parity errors ignored, no flow control.
std::expected<void, platform::Error> configure(int fd) {
  termios settings{};
  if (::tcgetattr(fd, &settings) < 0) {
    return std::unexpected(platform::last_os_error(platform::Error::Kind::SerialConfigure));
  }
  ::cfmakeraw(&settings);
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  settings.c_cflag |= CS8 | CREAD | CLOCAL;
  settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  settings.c_iflag |= IGNPAR;
  // With VMIN and VTIME both 0, a read returns at once with whatever is waiting, possibly nothing.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::cfsetispeed(&settings, B38400) < 0 || ::cfsetospeed(&settings, B38400) < 0 ||
      ::tcsetattr(fd, TCSANOW, &settings) < 0) {
    return std::unexpected(platform::last_os_error(platform::Error::Kind::SerialConfigure));
  }
  return {};
}

} // namespace

std::expected<std::unique_ptr<platform::SerialLine>, platform::Error>
open_serial_line(const asio::any_io_executor &executor, const std::filesystem::path &path) {
  using Kind = platform::Error::Kind;
  // O_NONBLOCK lets the open return without waiting on the modem lines.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(platform::last_os_error(Kind::SerialOpen));
  }
  // Each failure path closes the descriptor; the error, which reads errno, is built before close
  // runs.
  auto fail = [fd](platform::Error error) {
    ::close(fd);
    return std::unexpected(error);
  };
  if (::ioctl(fd, TIOCEXCL) < 0) {
    return fail(platform::last_os_error(Kind::SerialConfigure));
  }
  if (auto configured = configure(fd); !configured) {
    return fail(configured.error());
  }
  if (::ioctl(fd, TIOCNXCL) < 0) {
    return fail(platform::last_os_error(Kind::SerialReleaseExclusive));
  }
  asio::serial_port port(executor);
  boost::system::error_code ec;
  port.assign(fd, ec);
  if (ec) {
    return fail(platform::Error{Kind::SerialConfigure, to_std(ec)});
  }
  return std::make_unique<LinuxSerialLine>(std::move(port));
}

} // namespace platform_linux
