#include "connection_table.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "kestrom/api/request.hpp"

namespace kestrom::api {

ConnectionTable::Entries::iterator ConnectionTable::victim(const boost::asio::ip::address &peer, bool local) {
  std::map<boost::asio::ip::address, std::size_t> held;
  for (const auto &[id, entry] : entries_) {
    if (!entry.local) {
      ++held[entry.peer];
    }
  }
  const auto weight = [&held](const Entry &e) { return held.at(e.peer); };
  const std::size_t own = local ? 0 : (held.contains(peer) ? held.at(peer) : 0);
  // An answer under way is lost with its connection: only the owner takes its place.
  const auto answering = [](const Entry &e) { return e.busy && !e.reading; };
  // A stranger takes a place only from a peer that holds more than it would: at least two more.
  const auto may_go = [&](const Entry &e) { return !e.local && (local || (!answering(e) && weight(e) > own + 1)); };
  // a goes before b: answers under way last; then the heavier peer; within a peer, the idle
  // before the busy, the one idle longest, or fewest body bytes a second since its request began
  // (a.bytes / a.elapsed < b.bytes / b.elapsed).
  const auto now = common::Clock::now();
  const auto elapsed = [now](const Entry &e) {
    return static_cast<double>(std::max<common::Clock::rep>((now - e.since).count(), 1));
  };
  const auto before = [&](const Entry &a, const Entry &b) {
    if (answering(a) != answering(b)) {
      return answering(b);
    }
    if (weight(a) != weight(b)) {
      return weight(a) > weight(b);
    }
    if (a.busy != b.busy) {
      return b.busy;
    }
    if (!a.busy) {
      return a.since < b.since;
    }
    return static_cast<double>(a.bytes) * elapsed(b) < static_cast<double>(b.bytes) * elapsed(a);
  };
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (may_go(it->second) && (chosen == entries_.end() || before(it->second, chosen->second))) {
      chosen = it;
    }
  }
  if (chosen != entries_.end() || !local) {
    return chosen;
  }
  // Only the owner's own connections are left: the one idle longest makes room.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.busy && (chosen == entries_.end() || it->second.since < chosen->second.since)) {
      chosen = it;
    }
  }
  return chosen;
}

bool ConnectionTable::admit(std::uint64_t id, const boost::asio::ip::address &peer,
                            boost::asio::any_io_executor executor, std::function<void()> close) {
  const bool local = is_local_peer(peer);
  std::lock_guard lock(mutex_);
  if (!local && static_cast<std::size_t>(std::ranges::count_if(
                    entries_, [&peer](const auto &entry) { return entry.second.peer == peer; })) >= per_peer_) {
    return false;
  }
  if (entries_.size() >= capacity_) {
    const auto chosen = victim(peer, local);
    if (chosen == entries_.end()) {
      return false;
    }
    const auto evicted = chosen->first;
    auto strand = chosen->second.executor;
    closing_.emplace(evicted, std::move(chosen->second.close));
    entries_.erase(chosen);
    boost::asio::post(strand, [self = shared_from_this(), evicted] { self->close_on_strand(evicted); });
  }
  entries_.emplace(id, Entry{.executor = std::move(executor),
                             .close = std::move(close),
                             .peer = peer,
                             .local = local,
                             .since = common::Clock::now()});
  peak_ = std::max(peak_, entries_.size());
  return true;
}

void ConnectionTable::set_busy(std::uint64_t id, bool busy) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.busy = busy;
    it->second.reading = false;
    it->second.since = common::Clock::now();
    it->second.bytes = 0;
  }
}

void ConnectionTable::set_reading(std::uint64_t id, bool reading) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.reading = reading && it->second.busy;
  }
}

void ConnectionTable::received(std::uint64_t id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) {
    it->second.bytes += bytes;
  }
}

void ConnectionTable::leave(std::uint64_t id) {
  bool burst_gone = false;
  {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
    closing_.erase(id);
    burst_gone = peak_ >= burst_ && entries_.size() <= burst_ / 8;
    if (burst_gone) {
      peak_ = entries_.size();
    }
  }
  if (burst_gone && after_burst_) {
    after_burst_();
  }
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
