#pragma once
// The body of the keep-alive thread (module miner_utils::wd_thread; it lives beside the device
// code that starts it). It owns the device: it logs "Starting watchdog: " and the driver's
// identity (target "watchdog"), then sends a keep-alive at once and after every interval. The
// first failed request is logged once, "wd.start " and the error's debug form (target
// "miner_utils::wd_thread"), the device is closed and the thread ends; the device is never
// disarmed.

#include <chrono>
#include <memory>

#include "platform/watchdog.hpp"

namespace miner_utils::wd_thread {

void watchdog_thread(std::unique_ptr<platform::WatchdogDevice> device, std::chrono::milliseconds interval);

} // namespace miner_utils::wd_thread
