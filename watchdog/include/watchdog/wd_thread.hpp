#pragma once
// The body of the keep-alive thread (module miner_utils::wd_thread; it lives beside the device
// code that starts it). It owns the device: it logs "Starting watchdog: " and the driver's
// identity (target "watchdog"), then sends a keep-alive at once and after every interval. Every
// failed request is logged, "wd.start " and the error's debug form (target
// "miner_utils::wd_thread"). A failed keep-alive is tried again after `retry`, well inside the
// device's timeout, so that one failure does not reset a machine whose daemon runs on; the thread
// ends, closing the device, only when the device is gone or its record cannot be read. The device
// is never disarmed.

#include <chrono>
#include <memory>

#include "platform/watchdog.hpp"

namespace miner_utils::wd_thread {

void watchdog_thread(std::unique_ptr<platform::WatchdogDevice> device, std::chrono::milliseconds interval,
                     std::chrono::milliseconds retry);

} // namespace miner_utils::wd_thread
