#include "watchdog/wd_thread.hpp"

#include <thread>

#include <pthread.h>

#include "common/log.hpp"
#include "watchdog/watchdog.hpp"

namespace miner_utils::wd_thread {

void watchdog_thread(std::unique_ptr<platform::WatchdogDevice> device, std::chrono::milliseconds interval) {
  ::pthread_setname_np(::pthread_self(), std::string(watchdog::PROCESS_NAME).c_str());
  const auto fail = [&](std::error_code code) {
    common::logger("miner_utils::wd_thread")
        ->error("wd.start {}",
                watchdog::debug(watchdog::WatchdogError{watchdog::WatchdogError::Kind::WdIoctlError, code}));
    device.reset();
  };

  const auto info = device->get_support();
  if (!info) {
    fail(info.error());
    return;
  }
  common::logger("watchdog")->info("Starting watchdog: {}", watchdog::identity_text(info->identity));
  while (true) {
    if (auto kept = device->keep_alive(); !kept) {
      fail(kept.error());
      return;
    }
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(interval);
  }
}

} // namespace miner_utils::wd_thread
