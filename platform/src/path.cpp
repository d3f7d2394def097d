/*
 * Maps absolute paths onto a process-wide root that tests can replace, guarding it with a mutex.
 * It also shortens waits by the clock's divisor.
 */
#include "platform/path.hpp"

#include <mutex>

#include "common/clock.hpp"

namespace platform {
namespace {

std::mutex root_mutex;
std::filesystem::path current_root = "/";

} // namespace

std::filesystem::path root() {
  std::lock_guard lock(root_mutex);
  // The copy is returned, so callers never hold the lock.
  return current_root;
}

void set_root(std::filesystem::path new_root) {
  std::lock_guard lock(root_mutex);
  current_root = std::move(new_root);
}

std::filesystem::path path(std::string_view absolute) {
  auto relative = absolute;
  // The leading slashes must go, because joining an absolute path with / replaces the left side
  // and would drop the root.
  while (!relative.empty() && relative.front() == '/') {
    relative.remove_prefix(1);
  }
  return root() / std::filesystem::path(relative);
}

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  if (wait.count() <= 0) {
    return wait;
  }
  const auto shortened = wait / common::Clock::divisor();
  // A positive wait never shrinks to zero. For example, 5 ms with a divisor of 10 gives 0, which
  // becomes 1 ms.
  return shortened.count() > 0 ? shortened : std::chrono::milliseconds(1);
}

} // namespace platform
