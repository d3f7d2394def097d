#pragma once
// The one source of time. Every reading goes through `Clock::now()` and every wait through a
// `Timer` (or select's `after`, `timer`, `recv_within`), so time is chosen in one place:
//   real    the monotonic clock: the default, and always so on the board;
//   scaled  real time, with named hardware waits (`platform::scaled`) divided by `divisor()`: the
//           simulator installs it so that a run starts in seconds (`ScaledClock`);
//   manual  stands still until a test moves it (`ManualClock::advance`); a timer falls due when
//           the clock reaches its expiry.
// ScaledClock and ManualClock install themselves for their lifetime and put back what was there
// before, so a test that fails half-way cannot leave another test on its time. Time never goes
// back: once a manual clock is gone, time runs on from where it stood.
// The time of day (`Clock::utc_now()`) is read here too: a manual clock moves it with its own time.

#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>

namespace common {

// A steady clock with the monotonic clock's time points and duration; on the board it reads the
// monotonic clock itself.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  [[nodiscard]] static time_point now() noexcept;

  // The time of day, for dates that are shown or stored; never for measuring a span.
  using utc_time = std::chrono::system_clock::time_point;
  [[nodiscard]] static utc_time utc_now() noexcept;

  // What hardware waits are divided by: 1 unless a ScaledClock is installed.
  [[nodiscard]] static unsigned divisor() noexcept;
};

// How long the reactor sleeps before it looks at a timer again: the time left, or on manual time
// at most a short slice, so a clock moved by a test is noticed without real time passing.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration &left);
  static Clock::duration to_wait_duration(const Clock::time_point &expiry);
};

// The timer of every task's waits.
using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Real time with hardware waits divided by `divisor` (0 counts as 1).
class ScaledClock {
public:
  explicit ScaledClock(unsigned divisor);
  ScaledClock(const ScaledClock &) = delete;
  ScaledClock &operator=(const ScaledClock &) = delete;
  ~ScaledClock();

private:
  unsigned previous_;
};

// Time that moves only when told, starting at the present (and the time of day with it).
// Nested, the inner one moves the outer one's time.
class ManualClock {
public:
  ManualClock();
  ManualClock(const ManualClock &) = delete;
  ManualClock &operator=(const ManualClock &) = delete;
  ~ManualClock();

  // Moves the clock forward; a negative step is a bug.
  void advance(Clock::duration by) const;

  // Places the time of day, which moves with every step from then on.
  void set_utc(Clock::utc_time at) const;

  [[nodiscard]] Clock::time_point now() const noexcept { return Clock::now(); }
  [[nodiscard]] Clock::utc_time utc_now() const noexcept { return Clock::utc_now(); }

private:
  bool was_manual_;
};

} // namespace common
