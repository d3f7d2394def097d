/*
 * Keeps a bounded table of open connections keyed by id, each with its executor, close callback,
 * busy flag and idle time. `admit` makes room when the table is full by moving the longest-idle
 * connection that is not busy from `entries_` into `closing_` and posting its close to that
 * connection's executor. `close_on_strand` runs the close only if `leave` has not removed the id
 * first. Every method takes `mutex_`, and a close callback is run only after the lock is released.
 */
#include "connection_table.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "common/clock.hpp"

namespace kestrom::api {

bool ConnectionTable::admit(std::uint64_t id, boost::asio::any_io_executor executor, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  // At capacity, the least recent `idle_since` among non-busy entries is evicted; with all busy,
  // or a capacity of zero, nothing is found and the new id is refused.
  if (entries_.size() >= capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (!it->second.busy && (oldest == entries_.end() || it->second.idle_since < oldest->second.idle_since)) {
        oldest = it;
      }
    }
    if (oldest == entries_.end()) {
      return false;
    }
    const auto evicted = oldest->first;
    auto strand = oldest->second.executor;
    // The evicted close moves to `closing_`, so the entry stops counting toward capacity at once
    // while its close still waits to run.
    closing_.emplace(evicted, std::move(oldest->second.close));
    entries_.erase(oldest);
    // `shared_from_this` keeps the table alive until the posted close runs, so the table must be
    // owned by a shared_ptr.
    boost::asio::post(strand, [self = shared_from_this(), evicted] { self->close_on_strand(evicted); });
  }
  // `emplace` leaves an existing entry with the same id unchanged, yet still returns true.
  entries_.emplace(id, Entry{std::move(executor), std::move(close), common::Clock::now(), false});
  return true;
}

void ConnectionTable::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.busy = busy;
    // Both transitions refresh `idle_since`, so a connection that just finished a reply counts as
    // freshly idle.
    it->second.idle_since = common::Clock::now();
  }
}

void ConnectionTable::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
  // Erasing from `closing_` makes a close posted earlier find nothing and return.
  closing_.erase(id);
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ConnectionTable::close_on_strand(std::uint64_t id) {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    auto it = closing_.find(id);
    if (it == closing_.end()) {
      return;
    }
    close = std::move(it->second);
    closing_.erase(it);
  }
  // On the connection's strand, and it has not left: its socket is still there.
  close();
}

} // namespace kestrom::api
