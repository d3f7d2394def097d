/*
 * Supplies the real Clock: now() returns common::Clock's instant, utc_now() returns system wall
 * time at nanosecond precision, and system_clock() hands out one shared instance built on first
 * use.
 */
#include "miner_utils/data/clock.hpp"
#include "common/clock.hpp"

namespace miner_utils::data {
namespace {

class SystemClock final : public Clock {
public:
  [[nodiscard]] Instant now() const override { return common::Clock::now(); }
  [[nodiscard]] UtcTime utc_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

} // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

} // namespace miner_utils::data
