#pragma once
// Log targets: one spdlog logger per target, named by the module path written with "::"
// ("kestrom::hashboard", "miner_utils::config", "psu::bitmain"), so names and logs agree.

#include <memory>
#include <mutex>
#include <string_view>

#include <spdlog/spdlog.h>

namespace common {

// The logger of `target`, created on first use with the sinks and level of the default logger.
// Each call takes a lock and looks the name up: a file logs through its module's `Log`, and only a
// target known at run time (a board's name) is looked up here, once by the code that logs.
[[nodiscard]] std::shared_ptr<spdlog::logger> logger(std::string_view target);

// A module's logger, looked up on its first use and kept. One per target, in the module's log.hpp:
//   inline const common::Log log{"kestrom::controller"};
//   log->info("...");
// Built at compile time, so a file's static objects may log too.
class Log {
public:
  explicit constexpr Log(std::string_view target) : target_(target) {}
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;

  spdlog::logger *operator->() const;

private:
  std::string_view target_;
  mutable std::once_flag found_;
  mutable std::shared_ptr<spdlog::logger> logger_;
};

} // namespace common
