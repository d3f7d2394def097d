/*
 * Checks that coroutine tasks take ranked locks in an allowed order, compiled only when
 * KESTROM_LOCK_ORDER is defined. A process-wide registry, keyed by task identity, holds each
 * task's optional name and the locks it holds. Mark records a held lock for its lifetime.
 * before_take compares a lock about to be taken with every held entry, and check_handoff looks for
 * held locks that must be let go first. A broken rule goes to the handler installed by
 * ScopedReport, or else is printed and the process aborts.
 */
#include "common/lock_order.hpp"

#ifdef KESTROM_LOCK_ORDER

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace common::lock_order {
namespace {

using Kind = LockRank::Kind;

// The id tells apart two entries of equal rank, so each Mark removes exactly its own entry.
struct Held {
  std::uint64_t id = 0;
  LockRank rank;
};

struct TaskRecord {
  std::string name;
  std::vector<Held> held;
};

// Every field is read and written only while mutex is held.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const void *, TaskRecord> tasks;
  std::uint64_t next_id = 1;
  std::function<void(const std::string &)> report;
};

// A function-local static, constructed on first call.
Registry &registry() {
  static Registry instance;
  return instance;
}

std::string task_name(const void *task, const TaskRecord &record) {
  // Unnamed tasks are told apart by the address that keys them.
  return record.name.empty() ? fmt::format("unnamed task {}", task) : record.name;
}

// Why `next` may not be taken while `held` is held; none when it may.
std::optional<std::string_view> refusal(const LockRank &held, const LockRank &next) {
  // An Alone lock forbids taking anything, even Unchecked locks.
  if (held.kind == Kind::Alone) {
    return "nothing is taken while a lock that is taken alone is held";
  }
  switch (next.kind) {
  case Kind::Unchecked: return std::nullopt;
  case Kind::Alone:
    if (held.kind != Kind::Outer) {
      return "a lock that is taken alone is taken with only whole-operation locks held";
    }
    return std::nullopt;
  case Kind::Outer:
    if (held.kind != Kind::Outer) {
      return "a whole-operation lock is taken before any other lock";
    }
    break;
  case Kind::Ordered:
    if (held.kind == Kind::Outer) {
      return std::nullopt;
    }
    break;
  }
  // Reached for Outer after Outer, and for Ordered after a non-Outer lock, so levels must rise:
  // held level 3 then next level 2 is reversed, and 3 then 3 is the same lock.
  if (held.level >= next.level) {
    return held.level == next.level ? "the same lock is taken twice" : "the order is reversed";
  }
  return std::nullopt;
}

void report(std::string text) {
  std::function<void(const std::string &)> handler;
  {
    auto &reg = registry();
    std::lock_guard lock(reg.mutex);
    // The handler is copied under the lock and called outside it, so a handler may use the
    // registry without deadlocking on this non-recursive mutex.
    handler = reg.report;
  }
  if (handler) {
    handler(text);
    return;
  }
  // With no handler installed, a broken order is fatal.
  std::fprintf(stderr, "lock order broken: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

void set_name(const void *task, std::string name) {
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.tasks[task].name = std::move(name);
}

void clear_name(const void *task) {
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.tasks.find(task);
  if (found == reg.tasks.end()) {
    return;
  }
  found->second.name.clear();
  // While locks are still held the record stays, so their Marks can still find it; the last Mark
  // then erases it.
  if (found->second.held.empty()) {
    reg.tasks.erase(found);
  }
}

} // namespace

boost::asio::awaitable<const void *> this_task() {
  // The address of the flag that asio returns for the running task is that task's key for every
  // lookup here.
  bool &entry_flag = co_await boost::asio::detail::awaitable_thread_has_context_switched{};
  co_return &entry_flag;
}

void before_take(const void *task, const LockRank &rank) {
  if (rank.kind == Kind::Unchecked) {
    return;
  }
  std::string text;
  {
    auto &reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.tasks.find(task);
    // A task without a record holds no checked lock, so nothing can conflict.
    if (found == reg.tasks.end()) {
      return;
    }
    for (const auto &held : found->second.held) {
      if (auto why = refusal(held.rank, rank)) {
        text = fmt::format("{} takes '{}' while it holds '{}': {}", task_name(task, found->second), rank.name,
                           held.rank.name, *why);
        // Only the first conflict is reported.
        break;
      }
    }
  }
  // Reported after the registry lock is released, because report takes that lock itself.
  if (!text.empty()) {
    report(std::move(text));
  }
}

Mark::Mark(const void *task, const LockRank &rank) {
  if (rank.kind == Kind::Unchecked) {
    return;
  }
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  task_ = task;
  // Ids start at 1 and only grow, so each entry's id is unique.
  id_ = reg.next_id++;
  reg.tasks[task].held.push_back(Held{id_, rank});
}

Mark::~Mark() {
  if (task_ == nullptr) {
    return;
  }
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = reg.tasks.find(task_);
  // task_ended may already have dropped the record.
  if (found == reg.tasks.end()) {
    return;
  }
  auto &held = found->second.held;
  std::erase_if(held, [this](const Held &h) { return h.id == id_; });
  // A named task keeps its record until clear_name.
  if (held.empty() && found->second.name.empty()) {
    reg.tasks.erase(found);
  }
}

boost::asio::awaitable<void> check_handoff(std::string_view what) {
  const void *task = co_await this_task();
  std::string text;
  {
    auto &reg = registry();
    std::lock_guard lock(reg.mutex);
    auto found = reg.tasks.find(task);
    if (found == reg.tasks.end()) {
      co_return;
    }
    for (const auto &held : found->second.held) {
      if (held.rank.let_go_before_handoff) {
        text = fmt::format("{} holds '{}' across a {}", task_name(task, found->second), held.rank.name, what);
        break;
      }
    }
  }
  if (!text.empty()) {
    report(std::move(text));
  }
}

// Drops the record whole, held entries included; Mark destructors that run later find nothing and
// return.
void task_ended(const void *task) {
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.tasks.erase(task);
}

boost::asio::awaitable<void> named(std::string name, boost::asio::awaitable<void> body) {
  const void *task = co_await this_task();
  set_name(task, std::move(name));
  // Clears the name when the body ends or throws, as the frame is destroyed.
  struct Unname {
    const void *task;
    ~Unname() { clear_name(task); }
  } unname{task};
  co_await std::move(body);
}

ScopedReport::ScopedReport(std::function<void(const std::string &)> report) {
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  // The previous handler is kept and restored by the destructor, so nested scopes unwind in order.
  previous_ = std::exchange(reg.report, std::move(report));
}

ScopedReport::~ScopedReport() {
  auto &reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.report = std::move(previous_);
}

} // namespace common::lock_order

#endif
