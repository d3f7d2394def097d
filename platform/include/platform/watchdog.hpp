#pragma once
// The hardware watchdog as Linux offers it ("/dev/watchdog", opened for writing). Only one
// holder at a time: a second open fails with EBUSY. Nothing is ever written to the device, so
// closing it does not disarm the watchdog.
//
// | operation    | request          | code       | argument                          |
// |--------------|------------------|------------|-----------------------------------|
// | get_support  | WDIOC_GETSUPPORT | 0x80285700 | 40-byte WatchdogInfo, filled in   |
// | set_timeout  | WDIOC_SETTIMEOUT | 0xC0045706 | int seconds (the value written    |
// |              |                  |            | back by the driver is not read)   |
// | keep_alive   | WDIOC_KEEPALIVE  | 0x80045705 | int 0                             |

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>

#include "platform/error.hpp"

namespace platform {

// The driver's information record, as the kernel lays it out.
struct WatchdogInfo {
  std::uint32_t options = 0;
  std::uint32_t firmware_version = 0;
  std::array<std::uint8_t, 32> identity{}; // the driver's name, NUL-padded
};

class WatchdogDevice {
public:
  virtual ~WatchdogDevice() = default; // closes the device

  virtual std::expected<WatchdogInfo, Error> get_support() = 0;
  virtual std::expected<void, Error> set_timeout(std::chrono::seconds timeout) = 0;
  virtual std::expected<void, Error> keep_alive() = 0;
};

} // namespace platform
