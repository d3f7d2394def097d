#include "platform/thread_priority.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int LOWEST = 19;

// On Linux a thread's id names the thread alone, the process's id its first thread.
std::expected<int, Error> niceness_of(pid_t who) {
  // -1 is a nice value as well as the failure: only errno tells them apart.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(who));
  if (nice == -1 && errno != 0) {
    return std::unexpected(last_os_error());
  }
  return nice;
}

} // namespace

std::expected<void, Error> lower_this_thread_for_requests() {
  const auto process = process_niceness();
  if (!process) {
    return std::unexpected(process.error());
  }
  const int lowered = std::min(*process + REQUEST_NICENESS, LOWEST);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), lowered) != 0) {
    return std::unexpected(last_os_error());
  }
  return {};
}

std::expected<int, Error> this_thread_niceness() { return niceness_of(::gettid()); }

std::expected<int, Error> process_niceness() { return niceness_of(::getpid()); }

} // namespace platform
