#pragma once
// The running processes, as "/proc" (under the platform's root) lists them: each numeric folder
// is a process id, its "comm" file the process name.

#include <string>
#include <vector>

#include <sys/types.h>

namespace watchdog {

struct Process {
  pid_t pid;
  std::string name;

  bool operator==(const Process &) const = default;
};

// By ascending process id; a process that ends while it is read is left out.
[[nodiscard]] std::vector<Process> read_process_table();

} // namespace watchdog
