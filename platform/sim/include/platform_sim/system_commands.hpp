#pragma once
// Simulated system commands: recorded, never run. A handler per program decides the result;
// a program without one ends with status 0 and no output.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system_commands.hpp"

namespace platform_sim {

class SimCommands final : public platform::SystemCommands {
public:
  using Handler = std::function<std::expected<platform::CommandResult, std::error_code>(const platform::Command &)>;

  void handle(std::string program, Handler handler);

  // Every command run so far, oldest first.
  [[nodiscard]] std::vector<platform::Command> commands() const;

  std::expected<platform::CommandResult, platform::Error> run(const platform::Command &command) override;

private:
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<platform::Command> commands_;
};

} // namespace platform_sim
