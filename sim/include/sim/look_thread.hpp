#pragma once
// The thread of a model that changes with time alone (a board warming, a fan spinning up): it
// looks every `period` of the one clock and hands `look` the time passed since its last look. A
// manual clock moves it as it moves every other wait; destruction wakes it and joins at once.
// Declare it last among its owner's members: it starts in its constructor and may call `look`
// right away.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "common/clock.hpp"

namespace sim {

class LookThread {
public:
  LookThread(std::string name, common::Clock::duration period, std::function<void(common::Clock::duration)> look);
  ~LookThread();
  LookThread(const LookThread &) = delete;
  LookThread &operator=(const LookThread &) = delete;

private:
  void run(const std::string &name);

  const common::Clock::duration period_;
  const std::function<void(common::Clock::duration)> look_;
  std::mutex mutex_;
  std::condition_variable stopping_;
  bool stop_ = false;
  std::thread thread_;
};

} // namespace sim
