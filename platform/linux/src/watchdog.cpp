/*
 * Wraps a Linux watchdog device descriptor behind platform::WatchdogDevice. open_watchdog opens
 * the path write-only and hands the descriptor to LinuxWatchdog, which owns it and closes it when
 * destroyed. Each request is one ioctl on that descriptor, and a failed ioctl becomes
 * platform::last_os_error(), so callers see the system's errno. The static asserts tie the
 * kernel's request numbers and info layout to what the platform type expects.
 */
#include <cstring>

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform_linux/platform.hpp"

namespace platform_linux {
namespace {

// Pins the kernel request numbers at compile time, so a header that defines them differently stops
// the build.
static_assert(WDIOC_GETSUPPORT == 0x80285700 && WDIOC_SETTIMEOUT == 0xC0045706 && WDIOC_KEEPALIVE == 0x80045705);
// The platform info must match the kernel struct in size, so the fields copied below line up with
// what the driver fills.
static_assert(sizeof(watchdog_info) == 40 && sizeof(platform::WatchdogInfo) == sizeof(watchdog_info));

class LinuxWatchdog final : public platform::WatchdogDevice {
public:
  explicit LinuxWatchdog(int fd) : fd_(fd) {}
  // Only closes the descriptor and writes no magic character, so under the Linux watchdog API the
  // timer can stay armed after destruction.
  ~LinuxWatchdog() override { ::close(fd_); }
  LinuxWatchdog(const LinuxWatchdog &) = delete;
  LinuxWatchdog &operator=(const LinuxWatchdog &) = delete;

  std::expected<platform::WatchdogInfo, platform::Error> get_support() override {
    watchdog_info raw{};
    if (::ioctl(fd_, WDIOC_GETSUPPORT, &raw) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    platform::WatchdogInfo info;
    info.options = raw.options;
    info.firmware_version = raw.firmware_version;
    // Copies exactly the platform array's size from the kernel's identity field, bytes as the
    // driver left them, without looking for a terminator.
    std::memcpy(info.identity.data(), raw.identity, info.identity.size());
    return info;
  }

  std::expected<void, platform::Error> set_timeout(std::chrono::seconds timeout) override {
    int seconds = static_cast<int>(timeout.count());
    if (::ioctl(fd_, WDIOC_SETTIMEOUT, &seconds) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return {};
  }

  std::expected<void, platform::Error> keep_alive() override {
    // The ioctl takes a pointer argument, so a zeroed int is passed.
    int unused = 0;
    if (::ioctl(fd_, WDIOC_KEEPALIVE, &unused) < 0) {
      return std::unexpected(platform::last_os_error());
    }
    return {};
  }

private:
  int fd_;
};

} // namespace

std::expected<std::unique_ptr<platform::WatchdogDevice>, platform::Error>
open_watchdog(const std::filesystem::path &path) {
  // On Linux, opening a watchdog device arms it. Close-on-exec keeps commands started later from
  // inheriting the descriptor and holding the device.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(platform::last_os_error());
  }
  return std::make_unique<LinuxWatchdog>(fd);
}

} // namespace platform_linux
