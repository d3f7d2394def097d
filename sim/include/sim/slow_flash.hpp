#pragma once
// The board's flash as it can be: each fsync of a whole-file write takes `delay` on the one
// clock, unless the test lets it through sooner with `release()`. Installed for the object's
// scope.
//
//   sim::SlowFlash flash(500ms);
//   ... a settings store starts; runner.run_until([&] { return flash.waiting() > 0; });
//   ... what must not wait for it runs; flash.release();

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "common/file.hpp"

namespace sim {

class SlowFlash {
public:
  explicit SlowFlash(std::chrono::milliseconds delay);
  SlowFlash(const SlowFlash &) = delete;
  SlowFlash &operator=(const SlowFlash &) = delete;
  ~SlowFlash();

  // The fsyncs being held now.
  [[nodiscard]] std::size_t waiting() const;
  // Every fsync held now or later goes through at once.
  void release();

private:
  void sync();

  const std::chrono::milliseconds delay_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::size_t waiting_ = 0;
  common::BeforeSync replaced_;
};

} // namespace sim
