/*
 * Simulates fans easing toward the speed their PWM drive files ask for and publishes each fan's
 * tachometer period in its capture file. thread_ is given LOOK_EVERY and a callback that runs turn
 * with the time passed. turn reads the drive, moves rpm_ toward it and rewrites capture only on a
 * noticeable change. stop and rpm share rpm_ and stopped_ with turn under the mutex.
 */
#include "sim/fan_model.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/path.hpp"

namespace sim {
namespace {

std::optional<double> number_in(const std::filesystem::path &file) {
  std::ifstream in(file);
  double value = 0;
  if (!(in >> value)) {
    return std::nullopt;
  }
  return value;
}

// The speed the drive of fan `fan` asks for.
double driven_rpm(unsigned fan) {
  const auto dir = FanTree::output_dir(fan);
  const auto enabled = number_in(dir / "enable");
  const auto period = number_in(dir / "period");
  const auto duty = number_in(dir / "duty_cycle");
  // A missing or unparsable file, a drive that is not enabled, or a non-positive period gives a
  // target of 0.
  if (!enabled || *enabled != 1 || !period || *period <= 0 || !duty) {
    return 0.0;
  }
  // A duty of 25000 over a period of 40000 gives 0.625 × MAX_RPM, and the clamp caps a duty above
  // the period at MAX_RPM.
  return MAX_RPM * std::clamp(*duty / *period, 0.0, 1.0);
}

// Writes the whole line next to the capture and moves it in place.
void show_capture(unsigned fan, std::uint32_t period_ns) {
  const auto file = FanTree::capture_dir(fan) / "capture";
  const auto next = FanTree::capture_dir(fan) / "capture.next";
  {
    std::ofstream out(next, std::ios::trunc);
    out << fmt::format("{} {}\n", period_ns, period_ns / 2);
  }
  std::error_code ignored;
  // The rename replaces capture in one step, so a reader never sees a half-written line.
  std::filesystem::rename(next, file, ignored);
}

} // namespace

FanModel::FanModel() : thread_("sim-fans", LOOK_EVERY, [this](common::Clock::duration passed) { turn(passed); }) {}

FanModel::~FanModel() = default;

void FanModel::stop(unsigned fan, bool on) {
  std::lock_guard lock(mutex_);
  stopped_.at(fan - 1) = on;
  if (on) {
    rpm_.at(fan - 1) = 0.0;
  }
}

double FanModel::rpm(unsigned fan) const {
  std::lock_guard lock(mutex_);
  return rpm_.at(fan - 1);
}

void FanModel::turn(common::Clock::duration passed) {
  const auto tau = std::chrono::duration<double>(platform::scaled(SPIN_UP)).count();
  // This is the first-order step fraction: a pass lasting one tau closes about 63% of the gap to
  // the target.
  const double share = 1.0 - std::exp(-std::chrono::duration<double>(passed).count() / tau);
  for (unsigned fan = 1; fan <= rpm_.size(); ++fan) {
    const double target = driven_rpm(fan);
    std::uint32_t period = 0;
    {
      std::lock_guard lock(mutex_);
      double &rpm = rpm_[fan - 1];
      rpm = stopped_[fan - 1] ? 0.0 : rpm + (target - rpm) * share;
      if (rpm >= STALL_RPM) {
        // 30e9 / rpm is half a revolution in ns, so 3000 rpm gives 10000000. Below STALL_RPM the
        // period stays 0.
        period = static_cast<std::uint32_t>(30000000000.0 / rpm);
      }
      // A tachometer's reading wanders a little anyway: small steps are not written.
      const std::uint32_t shown = shown_period_[fan - 1];
      const std::uint32_t step = period > shown ? period - shown : shown - period;
      // A write is skipped only when both periods are zero, or both are nonzero and differ by at
      // most 0.5% of shown. With shown at 10000000, steps up to 50000 ns are not written.
      if ((period == 0) == (shown == 0) && step <= shown / 200) {
        continue;
      }
      shown_period_[fan - 1] = period;
    }
    show_capture(fan, period);
  }
}

} // namespace sim
