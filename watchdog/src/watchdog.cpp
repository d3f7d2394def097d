/*
 * Starts the hardware watchdog. start_watchdog first kills an older process named PROCESS_NAME,
 * then opens /dev/watchdog through the platform, reads the device's support record and sets
 * TIMEOUT. It then hands the device to a detached keep-alive thread, which owns it from then on. A
 * failure before that hand-off returns a WatchdogError whose kind tells apart a failed open or
 * thread creation (StdIoError) from a failed device request (WdIoctlError). The debug forms and
 * the fmt formatter render that error or the record for logs.
 */
#include "watchdog/watchdog.hpp"

#include <csignal>
#include <string_view>
#include <thread>

#include <fmt/ranges.h>

#include "common/error.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "log.hpp"
#include "platform/path.hpp"
#include "watchdog/process_table.hpp"
#include "watchdog/wd_thread.hpp"

namespace watchdog {
namespace {

using namespace std::chrono_literals;

// Kills the first process named exactly "watchdog"; the others are only logged.
void kill_running_watchdog() {
  for (const auto &process : read_process_table()) {
    if (process.name.find(PROCESS_NAME) == std::string::npos) {
      continue;
    }
    log->debug("{} {}", process.pid, process.name);
    if (process.name == PROCESS_NAME) {
      ::kill(process.pid, SIGKILL);
      // Waits 10 ms so the killed process has a moment to end before start_watchdog opens the
      // device; returning here also leaves later table entries unlogged.
      std::this_thread::sleep_for(10ms);
      return;
    }
  }
}

} // namespace

WatchdogInfo WatchdogInfo::from(const platform::WatchdogInfo &info) {
  return {info.options, info.firmware_version, info.identity};
}

std::string debug(const WatchdogInfo &info) {
  return fmt::format("WatchdogInfo {{ options: {}, firmware_version: {}, identity: [{}] }}", info.options,
                     info.firmware_version, fmt::join(info.identity, ", "));
}

std::string identity_text(const std::array<std::uint8_t, 32> &identity) {
  std::string_view text(reinterpret_cast<const char *>(identity.data()), identity.size());
  if (!common::valid_utf8(text)) {
    return "GENERIC WATCHDOG";
  }
  // Leading and trailing NULs are trimmed and inner ones kept: for "\0\0name\0" first is 2 and the
  // last non-NUL is 5, so 5 - 2 + 1 = 4 bytes give "name"; an all-NUL record gives an empty
  // string.
  const auto first = text.find_first_not_of('\0');
  if (first == std::string_view::npos) {
    return {};
  }
  return std::string(text.substr(first, text.find_last_not_of('\0') - first + 1));
}

std::string debug(const WatchdogError &e) {
  if (e.kind == WatchdogError::Kind::WdIoctlError) {
    return fmt::format("WdIoctlError(Sys({}))", common::errno_name(e.code));
  }
  return fmt::format("StdIoError({})", common::os_error_debug(e.code));
}

std::expected<void, WatchdogError> start_watchdog(const platform::Platform &platform) {
  kill_running_watchdog();

  auto device = platform.open_watchdog(platform::path("/dev/watchdog"));
  // On this and each later failure the device held in the expected is destroyed on return, which
  // closes it again.
  if (!device) {
    return std::unexpected(WatchdogError{WatchdogError::Kind::StdIoError, device.error().code});
  }
  const auto info = (*device)->get_support();
  if (!info) {
    return std::unexpected(WatchdogError{WatchdogError::Kind::WdIoctlError, info.error().code});
  }
  log->debug("watchdog info: {}", debug(WatchdogInfo::from(*info)));
  if (auto set = (*device)->set_timeout(TIMEOUT); !set) {
    return std::unexpected(WatchdogError{WatchdogError::Kind::WdIoctlError, set.error().code});
  }

  try {
    std::thread keep_alive(miner_utils::wd_thread::watchdog_thread, std::move(*device),
                           platform::scaled(KEEP_ALIVE_INTERVAL), platform::scaled(KEEP_ALIVE_RETRY));
    keep_alive.detach();
  } catch (const std::system_error &e) {
    return std::unexpected(WatchdogError{WatchdogError::Kind::StdIoError, e.code()});
  }
  return {};
}

} // namespace watchdog

fmt::format_context::iterator fmt::formatter<watchdog::WatchdogError>::format(const watchdog::WatchdogError &e,
                                                                              fmt::format_context &ctx) const {
  const auto text = e.kind == watchdog::WatchdogError::Kind::WdIoctlError ? common::errno_text(e.code)
                                                                          : common::os_error_text(e.code);
  return fmt::formatter<std::string_view>::format(text, ctx);
}
