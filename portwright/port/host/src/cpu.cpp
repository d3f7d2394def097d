/*
 * A recursive ticket lock that stands for the single CPU: each new holder draws a ticket and waits
 * until serving reaches it, so threads get the CPU in arrival order, while the owner only counts
 * its depth.
 */
#include "portwright_host/cpu.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal.hpp"

namespace portwright::host {
namespace {

std::mutex mutex;
std::condition_variable turn;
std::uint64_t next_ticket = 0;
std::uint64_t serving = 0;
std::thread::id owner;
unsigned depth = 0;

void acquire(std::unique_lock<std::mutex> &lock, unsigned new_depth) {
  const std::uint64_t ticket = next_ticket++;
  turn.wait(lock, [ticket] { return serving == ticket; });
  owner = std::this_thread::get_id();
  depth = new_depth;
}

void hand_on() {
  owner = {};
  depth = 0;
  // Admits the next ticket; notify_all, because each waiter checks for its own ticket.
  ++serving;
  turn.notify_all();
}

} // namespace

void cpu_lock() {
  std::unique_lock lock(mutex);
  if (owner == std::this_thread::get_id()) {
    ++depth;
    return;
  }
  acquire(lock, 1);
}

void cpu_unlock() {
  std::lock_guard lock(mutex);
  if (--depth == 0) {
    hand_on();
  }
}

unsigned cpu_release() {
  std::lock_guard lock(mutex);
  if (owner != std::this_thread::get_id()) {
    return 0;
  }
  // Kept so cpu_reacquire restores the same depth after waiting on a fresh ticket: held 2 comes
  // back as 2.
  const unsigned held = depth;
  hand_on();
  return held;
}

void cpu_reacquire(unsigned held) {
  if (held == 0) {
    return;
  }
  std::unique_lock lock(mutex);
  acquire(lock, held);
}

CpuGuard::CpuGuard() { cpu_lock(); }

CpuGuard::~CpuGuard() { cpu_unlock(); }

} // namespace portwright::host
