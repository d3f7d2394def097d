#pragma once
// Detaching the daemon (log target "kestrom"). Three processes take part:
//
// | process      | does                                                                 | ends with            |
// |--------------|----------------------------------------------------------------------|----------------------|
// | foreground   | forks, waits for the intermediate child                              | the child's exit     |
// |              |                                                                      | status, 128 + signal |
// | intermediate | chdir "/", setsid, umask 027, forks the daemon                       | 0                    |
// | daemon       | opens and locks the pid file (no truncation), streams on "/dev/null",| goes on              |
// |              | user root, pid file truncated and written "<pid>\n" in one write     |                      |
//
// A step that fails ends the process that met it with status 0, after one error record
// "daemonize: <step> -> <error>". A second daemon with the same pid file cannot lock it and
// ends so, leaving the running one, its file and its lock untouched. The pid file's descriptor
// stays open (so the lock stays held) for the daemon's life; the file is never removed. Call it
// while the process has a single thread.

#include <optional>
#include <string>

namespace kestrom::main {

// Empty in the daemon, which goes on; otherwise the exit status the calling process must end
// with now.
[[nodiscard]] std::optional<int> daemonize(const std::optional<std::string> &pid_file);

// The foreground's exit status for a child's wait status.
[[nodiscard]] int exit_status_of(int wait_status);

} // namespace kestrom::main
