#pragma once
// System commands (stty, grep, openssl, passwd, swupdate, sgdisk, mount, dd, resolvconf,
// reboot, ...) run as child processes: never through a shell, so no argument is ever
// interpreted. A program name without '/' is looked up in PATH (the simulator puts harmless
// stand-ins first there); a name with '/' is run as given.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace platform {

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
