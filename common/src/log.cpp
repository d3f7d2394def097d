/*
 * Hands out named spdlog loggers that share the default logger's sinks and level, creating and
 * registering each one on first request.
 */
#include "common/log.hpp"

#include <string>

namespace common {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  // Serialises lookup and creation, so a name is never registered twice.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) {
    return existing;
  }
  auto base = spdlog::default_logger();
  auto created = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  created->set_level(base->level());
  spdlog::register_logger(created);
  return created;
}

spdlog::logger *Log::operator->() const {
  // Log resolves its logger once, on first use.
  std::call_once(found_, [this] { logger_ = logger(target_); });
  return logger_.get();
}

} // namespace common
