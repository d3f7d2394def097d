#pragma once
// The board's flash as it can be: each fsync of a whole-file write (or, when asked, each
// whole-file read) takes `delay` on the one clock, unless the test lets it through sooner.
// Installed for the object's scope.
//
//   sim::SlowFlash flash(500ms);
//   ... a settings store starts; runner.run_until([&] { return flash.waiting() > 0; });
//   ... what must not wait for it runs; flash.release();
//
// `let_through()` lets only the steps held now go on, for a test that holds several in turn.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/file.hpp"

namespace sim {

class SlowFlash {
public:
  explicit SlowFlash(std::chrono::milliseconds delay, common::FlashStep held = common::FlashStep::Sync);
  SlowFlash(const SlowFlash &) = delete;
  SlowFlash &operator=(const SlowFlash &) = delete;
  ~SlowFlash();

  // The steps being held now, and all it has held so far.
  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] std::size_t held() const;
  // Every step held now or later goes through at once.
  void release();
  // The steps held now go through; later ones are held again.
  void let_through();

private:
  void hold(common::FlashStep step);

  const std::chrono::milliseconds delay_;
  const common::FlashStep held_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::uint64_t let_through_ = 0;
  std::size_t waiting_ = 0;
  std::size_t held_count_ = 0;
  common::BeforeFlash replaced_;
};

} // namespace sim
