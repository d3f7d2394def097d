#pragma once
// Pace of a simulator thread that polls: after work it looks again at once; while there is none
// it yields a few times, then sleeps, each sleep twice the last, up to `longest`. A busy thread
// stays quick and an idle one costs little.

#include <algorithm>
#include <chrono>
#include <thread>

namespace sim {

class Pacer {
public:
  explicit Pacer(std::chrono::microseconds longest) : longest_(longest) {}

  void busy() {
    idle_turns_ = 0;
    sleep_ = FIRST_SLEEP;
  }

  void idle() {
    if (++idle_turns_ <= YIELDS) {
      std::this_thread::yield();
      return;
    }
    std::this_thread::sleep_for(sleep_);
    sleep_ = std::min(sleep_ * 2, longest_);
  }

private:
  static constexpr unsigned YIELDS = 64;
  static constexpr std::chrono::microseconds FIRST_SLEEP{5};

  std::chrono::microseconds longest_;
  std::chrono::microseconds sleep_ = FIRST_SLEEP;
  unsigned idle_turns_ = 0;
};

} // namespace sim
