#pragma once
// Detaching the daemon (log target "kestrom"). Three processes take part:
//
// | process      | does                                                                 | ends with            |
// |--------------|----------------------------------------------------------------------|----------------------|
// | foreground   | forks, waits for the intermediate child                              | the child's exit     |
// |              |                                                                      | status, 128 + signal |
// | intermediate | chdir "/", setsid, umask 027, forks the daemon                       | 0                    |
// | daemon       | opens and locks the pid file (no truncation), streams on "/dev/null",| goes on              |
// |              | user root, pid file replaced whole by "<pid>\n" (write_pid_file)     |                      |
//
// A step that fails ends the process that met it with status 0, after one error record
// "daemonize: <step> -> <error>". A second daemon with the same pid file cannot lock it and
// ends so, leaving the running one, its file and its lock untouched. The pid file's descriptor
// stays open (so the lock stays held) for the daemon's life; the file is never removed. Call it
// while the process has a single thread.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrom::main {

// Empty in the daemon, which goes on; otherwise the exit status the calling process must end
// with now.
[[nodiscard]] std::optional<int> daemonize(const std::optional<std::string> &pid_file);

// Replaces the pid file with "<pid>\n" as every stored file is replaced, so that a crash never
// leaves it empty or cut short; the new file is locked before it takes the name. Returns its
// open descriptor, which holds the lock.
[[nodiscard]] std::expected<int, std::error_code> write_pid_file(const std::filesystem::path &path);

// The foreground's exit status for a child's wait status.
[[nodiscard]] int exit_status_of(int wait_status);

} // namespace kestrom::main
