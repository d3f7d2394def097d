#pragma once
// Alternate blinking as a task: the red timer is started under the LED lock, the lock is let go
// for half a period (a timer, not a sleeping thread), then the green timer is started under the
// lock again, unless the LEDs were written or replaced meanwhile.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/rwlock.hpp"
#include "ledctl/led_ctl.hpp"

namespace ledctl {

// LedCtl pattern 1 with `period_ms`.
boost::asio::awaitable<void> blink_alternate(common::AsyncRwLock<LedCtl> &leds, std::uint32_t period_ms);

// The identify switch; switching it off may restart alternate blinking.
boost::asio::awaitable<void> set_pattern(common::AsyncRwLock<LedCtl> &leds, bool identify);
// The same on the statistics store's handle, which may hold no controller (then nothing happens).
boost::asio::awaitable<void> set_pattern(common::AsyncRwLock<std::shared_ptr<LedCtl>> &leds, bool identify);

} // namespace ledctl
