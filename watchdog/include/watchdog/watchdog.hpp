#pragma once
// The hardware watchdog, taken over at start-up with `--watchdog`: the running "watchdog" process
// is killed, "/dev/watchdog" gets a 10 s timeout, and the daemon's one plain thread, "watchdog",
// sends a keep-alive every 7 s until a request fails (wd_thread.hpp). The device requests are
// those of platform/watchdog.hpp. Log target "watchdog".

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/watchdog.hpp"

namespace watchdog {

inline constexpr std::chrono::seconds TIMEOUT{10};
inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{7};
// After a failed keep-alive: the next try still comes before the timeout.
inline constexpr std::chrono::seconds KEEP_ALIVE_RETRY{1};
inline constexpr std::string_view PROCESS_NAME = "watchdog"; // killed first, and the thread's name

// The driver's record: "WatchdogInfo { options: 33152, firmware_version: 0, identity: [87, ...] }".
struct WatchdogInfo {
  std::uint32_t options = 0;
  std::uint32_t firmware_version = 0;
  std::array<std::uint8_t, 32> identity{};

  static WatchdogInfo from(const platform::WatchdogInfo &info);
};

[[nodiscard]] std::string debug(const WatchdogInfo &info);

// The identity bytes as UTF-8 text with NULs trimmed from both ends, or "GENERIC WATCHDOG" when
// they are not UTF-8.
[[nodiscard]] std::string identity_text(const std::array<std::uint8_t, 32> &identity);

// StdIoError: opening the device or starting the thread failed ("StdIoError(Os { errno: ENOENT,
// message: \"No such file or directory\" })"); WdIoctlError: a request failed
// ("WdIoctlError(Sys(ENOTTY))").
struct WatchdogError {
  enum class Kind { StdIoError, WdIoctlError };
  Kind kind;
  std::error_code code;
};

[[nodiscard]] std::string debug(const WatchdogError &e);

// Kills the first process named exactly "watchdog" (logging every process whose name contains
// the word, up to it), opens "/dev/watchdog", logs its record, sets the 10 s timeout and starts the
// detached keep-alive thread, which then owns the device. On a failure the device is closed.
[[nodiscard]] std::expected<void, WatchdogError> start_watchdog(const platform::Platform &platform);

} // namespace watchdog

// StdIoError: "No such file or directory (os error 2)"; WdIoctlError: "ENOTTY: Inappropriate ioctl
// for device".
template <> struct fmt::formatter<watchdog::WatchdogError> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const watchdog::WatchdogError &e, fmt::format_context &ctx) const;
};
