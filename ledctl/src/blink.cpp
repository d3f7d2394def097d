/*
 * Runs the LedCtl steps that need a wait between them as coroutines. Each task takes the write
 * lock, calls the controller method that does the first half, and lets the lock go. If a
 * PendingGreen came back, it sleeps for that delay and takes the lock again to finish the green
 * half. Other writers can get in during the sleep; their writes change the controller's
 * generation, so the late green half then does nothing.
 */
#include "ledctl/blink.hpp"

#include <optional>

#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace ledctl {
namespace {

// An empty pending ends at once: no sleep and no second lock.
boost::asio::awaitable<void> finish(common::AsyncRwLock<LedCtl> &leds, std::optional<PendingGreen> pending) {
  if (!pending) {
    co_return;
  }
  co_await platform::sleep_for(platform::scaled(pending->delay));
  auto ctl = co_await leds.write();
  ctl->finish_blink_alternate(*pending);
}

} // namespace

boost::asio::awaitable<void> blink_alternate(common::AsyncRwLock<LedCtl> &leds, std::uint32_t period_ms) {
  std::optional<PendingGreen> pending;
  {
    auto ctl = co_await leds.write();
    pending = ctl->begin_blink_alternate(period_ms);
  }
  // Called after the guard's scope has closed, so the lock is free during the sleep.
  co_await finish(leds, pending);
}

boost::asio::awaitable<void> set_pattern(common::AsyncRwLock<LedCtl> &leds, bool identify) {
  std::optional<PendingGreen> pending;
  {
    auto ctl = co_await leds.write();
    pending = ctl->set_pattern(identify);
  }
  co_await finish(leds, pending);
}

// A null controller does nothing. The pointer is checked again after the sleep because it may have
// been cleared meanwhile; a replacement controller has its own generation, so it ignores the old
// half.
boost::asio::awaitable<void> set_pattern(common::AsyncRwLock<std::shared_ptr<LedCtl>> &leds, bool identify) {
  std::optional<PendingGreen> pending;
  {
    auto ctl = co_await leds.write();
    if (*ctl == nullptr) {
      co_return;
    }
    pending = (*ctl)->set_pattern(identify);
  }
  if (!pending) {
    co_return;
  }
  co_await platform::sleep_for(platform::scaled(pending->delay));
  auto ctl = co_await leds.write();
  if (*ctl != nullptr) {
    (*ctl)->finish_blink_alternate(*pending);
  }
}

} // namespace ledctl
