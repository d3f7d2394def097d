#include "portwright_host/events.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace portwright::host {
namespace {

struct Events {
  std::atomic<std::uint64_t> count{0};
  std::atomic<unsigned> waiters{0};
  std::mutex mutex;
  std::condition_variable moved;
};

std::array<Events, 2> sides;

Events &of(Side side) { return sides[static_cast<std::size_t>(side)]; }

} // namespace

std::uint64_t event_count(Side side) { return of(side).count.load(); }

bool wait_event(Side side, std::uint64_t seen, std::chrono::nanoseconds longest) {
  Events &events = of(side);
  std::unique_lock lock(events.mutex);
  events.waiters.fetch_add(1);
  const bool moved = events.moved.wait_for(lock, longest, [&events, seen] { return events.count.load() != seen; });
  events.waiters.fetch_sub(1);
  return moved;
}

void signal_event(Side side) {
  Events &events = of(side);
  events.count.fetch_add(1);
  // Most events come while nobody waits: no lock and no system call for them.
  if (events.waiters.load() != 0) {
    // Taken so that the count cannot move between a waiter's look and its sleep.
    { const std::lock_guard lock(events.mutex); }
    events.moved.notify_all();
  }
}

} // namespace portwright::host
