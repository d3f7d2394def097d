#pragma once
// System commands run as child processes: never through a shell, so no argument is ever
// interpreted. The daemon runs no program but those of `SYSTEM_PROGRAMS`, by the names given
// there. A program name without '/' is looked up in PATH; a name with '/' (a board path, given
// through `platform::path`) is run as given. The simulator resolves each to a harmless stand-in
// and refuses any other.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace platform {

namespace program {
inline constexpr char STTY[] = "stty";
inline constexpr char PASSWD[] = "passwd";
inline constexpr char IFCONFIG[] = "ifconfig";
inline constexpr char SWUPDATE[] = "swupdate";
inline constexpr char SGDISK[] = "sgdisk";
inline constexpr char MOUNT[] = "mount";
inline constexpr char DD[] = "dd";
// Not ECHO: <termios.h> defines that name.
inline constexpr char ECHO_PROGRAM[] = "echo";
inline constexpr char RESOLVCONF[] = "resolvconf";
inline constexpr char REBOOT[] = "reboot";
// The board's network init script, run through `platform::path`.
inline constexpr char NETWORK_INIT_SCRIPT[] = "/etc/init.d/S40network";
} // namespace program

// Every program the daemon runs.
inline constexpr std::array<std::string_view, 11> SYSTEM_PROGRAMS{
    program::STTY,
    program::PASSWD,
    program::IFCONFIG,
    program::SWUPDATE,
    program::SGDISK,
    program::MOUNT,
    program::DD,
    program::ECHO_PROGRAM,
    program::RESOLVCONF,
    program::REBOOT,
    program::NETWORK_INIT_SCRIPT,
};

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string input; // the child's standard input, then end of file

  bool operator==(const Command &) const = default;
};

struct CommandResult {
  std::string out;              // standard output, whole
  std::string err;              // standard error, whole
  std::optional<int> exit_code; // absent when a signal ended the child
  std::optional<int> signal;    // the signal that ended the child

  [[nodiscard]] bool success() const { return exit_code == 0; }
};

class SystemCommands {
public:
  virtual ~SystemCommands() = default;

  // Runs `command` and waits for it to end. Blocks the calling thread, so tasks run it on the
  // blocking thread pool. Fails only when the program cannot be started (ENOENT: not found).
  virtual std::expected<CommandResult, Error> run(const Command &command) = 0;
};

} // namespace platform
