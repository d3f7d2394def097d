/*
 * Lists /proc under the platform root, keeping entries whose whole name is a pid and whose comm
 * file reads, sorted by pid.
 */
#include "watchdog/process_table.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "platform/path.hpp"
#include "platform/sysfs.hpp"

namespace watchdog {

std::vector<Process> read_process_table() {
  std::vector<Process> processes;
  std::error_code error;
  // An error opening or advancing the iterator ends the listing, keeping what was read so far.
  for (std::filesystem::directory_iterator it(platform::path("/proc"), error), end; !error && it != end;
       it.increment(error)) {
    const auto name = it->path().filename().string();
    pid_t pid = 0;
    const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Names such as "self" or "12a" are skipped: from_chars must consume every character.
    if (parsed != std::errc{} || last != name.data() + name.size()) {
      continue;
    }
    auto comm = platform::sysfs::read_line(it->path() / "comm");
    if (!comm) {
      continue;
    }
    if (comm->ends_with('\n')) {
      comm->pop_back();
    }
    processes.push_back({pid, std::move(*comm)});
  }
  std::sort(processes.begin(), processes.end(), [](const Process &a, const Process &b) { return a.pid < b.pid; });
  return processes;
}

} // namespace watchdog
