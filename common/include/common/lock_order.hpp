#pragma once
// The lock order of docs/conventions.md ("Locks"), checked while the test build runs.
//
// A lock that takes part in the order carries a LockRank. With KESTROM_LOCK_ORDER defined (the
// test build), every task records the ranked locks it holds, and
//   - taking a lock against the order (below, or the same as, one already held; anything while an
//     `alone` lock is held; an `alone` lock while anything but `outer` locks is held), and
//   - a hand-off to another task (`check_handoff`: a board command or the wait for its answer)
//     while holding a lock marked `let_go_before_handoff`
// are reported with both locks and the task's name: the report aborts the process, so the test
// fails. Without KESTROM_LOCK_ORDER every part of this is empty and costs nothing.
//
// A task is one coroutine started by common::co_spawn: the checker keys its records on the
// coroutine's entry frame, which lives exactly as long as the task, and forgets them when the task
// ends (a plain thread never takes a ranked lock by waiting). A try_read/try_write never waits and
// is not recorded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace common {

struct LockRank {
  enum class Kind : std::uint8_t {
    Unchecked, // no part in the order
    Outer,     // held for a whole operation; anything may be taken under it, outer locks by level
    Ordered,   // taken by increasing level, under outer locks and lower ordered ones
    Alone,     // taken with only outer locks held, and nothing taken under it
  };
  Kind kind = Kind::Unchecked;
  int level = 0;
  std::string_view name;
  // Never held across a hand-off to another task (check_handoff).
  bool let_go_before_handoff = false;

  [[nodiscard]] static constexpr LockRank outer(int level, std::string_view name) {
    return {Kind::Outer, level, name, false};
  }
  [[nodiscard]] static constexpr LockRank ordered(int level, std::string_view name, bool let_go = false) {
    return {Kind::Ordered, level, name, let_go};
  }
  [[nodiscard]] static constexpr LockRank alone(std::string_view name, bool let_go = false) {
    return {Kind::Alone, 0, name, let_go};
  }
};

namespace lock_order {

#ifdef KESTROM_LOCK_ORDER

// The running task's identity: its entry frame.
boost::asio::awaitable<const void *> this_task();

// Reports when `task` may not take `rank` now. Called before the wait for the lock.
void before_take(const void *task, const LockRank &rank);

// The record of one held lock; it is let go with the guard that owns it.
class Mark {
public:
  Mark() = default;
  Mark(const void *task, const LockRank &rank);
  Mark(Mark &&other) noexcept : task_(std::exchange(other.task_, nullptr)), id_(other.id_) {}
  Mark &operator=(Mark &&other) noexcept {
    std::swap(task_, other.task_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~Mark();

private:
  const void *task_ = nullptr;
  std::uint64_t id_ = 0;
};

// Reports when the running task holds a lock marked let_go_before_handoff; `what` names the
// hand-off in the report.
boost::asio::awaitable<void> check_handoff(std::string_view what);

// Forgets what `task` holds: its guards may outlive it, and its identity be reused.
void task_ended(const void *task);

// The name the reports give the running task while `body` runs.
boost::asio::awaitable<void> named(std::string name, boost::asio::awaitable<void> body);

// While it lives, reports go to `report` instead of aborting: for the checker's own tests.
class ScopedReport {
public:
  explicit ScopedReport(std::function<void(const std::string &)> report);
  ScopedReport(const ScopedReport &) = delete;
  ScopedReport &operator=(const ScopedReport &) = delete;
  ~ScopedReport();

private:
  std::function<void(const std::string &)> previous_;
};

#else

class Mark {};

// A token that the coroutine completes at once, without suspending or allocating.
[[nodiscard]] inline constexpr boost::asio::this_coro::executor_t check_handoff(std::string_view /*what*/) {
  return boost::asio::this_coro::executor;
}

#endif

} // namespace lock_order
} // namespace common
