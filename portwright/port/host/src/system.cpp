/*
 * Keeps the simulated millisecond tick, the halted flag, one pending refusal per operation and an
 * idle hook, and implements the HAL's system calls on them. A refusal set with refuse_next is
 * taken once by the next HAL call of that operation. idle releases the CPU while it yields and
 * runs the hook, and delay_ms advances the tick before idling.
 */
#include "portwright_host/system.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal.hpp"
#include "portwright_hal/system.hpp"

namespace portwright::host {
namespace {

std::atomic<std::uint32_t> tick{0};
std::atomic<bool> is_halted{false};

std::mutex settings_mutex;
// Sized by MailboxActivate's value plus one, and indexed with at(), which throws for any Op past
// that.
std::array<std::optional<hal::Status>, static_cast<std::size_t>(Op::MailboxActivate) + 1> refusals;
std::function<void()> idle_hook;

// Takes the CPU back on the way out, also when the idle hook throws.
class Reacquire {
public:
  explicit Reacquire(unsigned held) : held_(held) {}
  ~Reacquire() { cpu_reacquire(held_); }
  Reacquire(const Reacquire &) = delete;
  Reacquire &operator=(const Reacquire &) = delete;

private:
  unsigned held_;
};

} // namespace

bool halted() { return is_halted.load(); }

void set_tick(std::uint32_t ms) { tick.store(ms); }

void advance_tick(std::uint32_t ms) { tick.fetch_add(ms); }

void refuse_next(Op op, hal::Status status) {
  std::lock_guard lock(settings_mutex);
  refusals.at(static_cast<std::size_t>(op)) = status;
}

hal::Status take_refusal(Op op) {
  std::lock_guard lock(settings_mutex);
  // Reading the slot also empties it, so a refusal affects one call only, and an empty slot gives
  // Ok.
  return std::exchange(refusals.at(static_cast<std::size_t>(op)), std::nullopt).value_or(hal::Status::Ok);
}

void set_idle_hook(std::function<void()> hook) {
  std::lock_guard lock(settings_mutex);
  idle_hook = std::move(hook);
}

void reset() {
  reset_uarts();
  reset_timers();
  reset_ipc();
  reset_mailbox();
  reset_shared_memory();
  tick.store(0);
  is_halted.store(false);
  std::lock_guard lock(settings_mutex);
  refusals.fill(std::nullopt);
  idle_hook = nullptr;
}

} // namespace portwright::host

namespace portwright::hal {

void init() {}

void gpio_clocks_enable() {}

void dma_clocks_enable() {}

std::uint32_t tick_ms() { return host::tick.load(); }

void delay_ms(std::uint32_t ms) {
  host::advance_tick(ms);
  idle();
}

void idle() {
  const host::Reacquire reacquire(host::cpu_release());
  std::this_thread::yield();
  std::function<void()> hook;
  {
    std::lock_guard lock(host::settings_mutex);
    // The hook is copied under the lock and run outside it, so it may call set_idle_hook without
    // deadlocking on the non-recursive mutex.
    hook = host::idle_hook;
  }
  if (hook) {
    hook();
  }
}

void halt() {
  host::is_halted.store(true);
  throw host::Halted();
}

} // namespace portwright::hal
