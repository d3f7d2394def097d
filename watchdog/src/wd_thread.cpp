/*
 * Runs the keep-alive loop on its own thread, which owns the watchdog device until the loop
 * returns, destroying and so closing it. It names the thread PROCESS_NAME and reads the support
 * record once. It then feeds the device every interval; a failed feed is logged and tried again
 * after retry, and only errors that device_gone accepts end the loop.
 */
#include "watchdog/wd_thread.hpp"

#include <thread>

#include <pthread.h>

#include "common/log.hpp"
#include "log.hpp"
#include "watchdog/watchdog.hpp"

namespace miner_utils::wd_thread {

namespace {

const common::Log wd_thread_log{"miner_utils::wd_thread"};

void log_failure(std::error_code code) {
  wd_thread_log->error("wd.start {}",
                       watchdog::debug(watchdog::WatchdogError{watchdog::WatchdogError::Kind::WdIoctlError, code}));
}

// The device itself is gone: no keep-alive can ever reach it again.
bool device_gone(std::error_code code) {
  return code == std::errc::no_such_device || code == std::errc::no_such_device_or_address ||
         code == std::errc::bad_file_descriptor;
}

} // namespace

void watchdog_thread(std::unique_ptr<platform::WatchdogDevice> device, std::chrono::milliseconds interval,
                     std::chrono::milliseconds retry) {
  ::pthread_setname_np(::pthread_self(), std::string(watchdog::PROCESS_NAME).c_str());
  const auto info = device->get_support();
  if (!info) {
    // Without the record no keep-alive is ever sent.
    log_failure(info.error().code);
    return;
  }
  watchdog::log->info("Starting watchdog: {}", watchdog::identity_text(info->identity));
  while (true) {
    auto kept = device->keep_alive();
    if (!kept) {
      log_failure(kept.error().code);
      // Any other error, such as EIO, is logged and retried.
      if (device_gone(kept.error().code)) {
        return;
      }
    }
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(kept ? interval : retry);
  }
}

} // namespace miner_utils::wd_thread
