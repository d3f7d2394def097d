/*
 * Records every command that is run and answers it through a handler registered for its program
 * name. A program with no handler succeeds with exit code 0 and no output. Handlers run outside
 * the lock, and their std::error_code failures become platform errors.
 */
#include "platform_sim/system_commands.hpp"

#include "os_result.hpp"

namespace platform_sim {

void SimCommands::handle(std::string program, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[std::move(program)] = std::move(handler);
}

std::vector<platform::Command> SimCommands::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::expected<platform::CommandResult, platform::Error> SimCommands::run(const platform::Command &command) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    // The command is recorded before the handler is looked up, so failing commands appear in the
    // log too.
    commands_.push_back(command);
    if (const auto it = handlers_.find(command.program); it != handlers_.end()) {
      handler = it->second;
    }
  }
  if (!handler) {
    return platform::CommandResult{.exit_code = 0};
  }
  return os_result(handler(command));
}

} // namespace platform_sim
