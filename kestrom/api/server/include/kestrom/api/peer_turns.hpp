#pragma once
// One thing at a time per address, however many connections and streams the address opens: a
// password check, a log listing. Each address's turn holds a value of its own (the password
// gate's penalty). A turn waited for is an asynchronous lock: it holds no thread, and ends with
// its request. An address is forgotten once nobody holds or waits for its turn and its value
// needs keeping no more.

#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/rwlock.hpp"

namespace kestrom::api {

template <typename T> class PeerTurns {
  using Lock = common::AsyncRwLock<T>;

public:
  // An address's turn, until it is let go.
  class Turn {
  public:
    T &operator*() const { return *held_; }

  private:
    friend class PeerTurns;
    Turn(std::shared_ptr<Lock> lock, common::WriteGuard<T> held) : lock_(std::move(lock)), held_(std::move(held)) {}
    // Declared first to go last: the guard points into it.
    std::shared_ptr<Lock> lock_;
    common::WriteGuard<T> held_;
  };

  // `name` names the turns' locks for the lock-order checks; `initial` is a new address's value.
  PeerTurns(std::string_view name, T initial) : name_(name), initial_(std::move(initial)) {}

  // Waits for the address's turn. First forgets the addresses whose value `idle` finds of no more
  // use, and whose turn nobody holds or waits for.
  template <typename Idle>
  [[nodiscard]] boost::asio::awaitable<Turn> turn(const boost::asio::ip::address &peer, Idle idle) {
    std::shared_ptr<Lock> entry;
    {
      std::lock_guard lock(mutex_);
      for (auto it = peers_.begin(); it != peers_.end();) {
        it = forgettable(*it->second, it->second.use_count(), idle) ? peers_.erase(it) : std::next(it);
      }
      auto &found = peers_[peer];
      if (!found) {
        found = std::make_shared<Lock>(initial_, common::LockRank::alone(name_));
      }
      entry = found;
    }
    auto held = co_await entry->write();
    co_return Turn(std::move(entry), std::move(held));
  }

private:
  // The read is let go before the address may be erased.
  template <typename Idle> static bool forgettable(Lock &lock, long handles, Idle &idle) {
    if (handles != 1) {
      return false;
    }
    const auto held = lock.try_read();
    return held && idle(**held);
  }

  const std::string_view name_;
  const T initial_;
  std::mutex mutex_;
  std::map<boost::asio::ip::address, std::shared_ptr<Lock>> peers_;
};

} // namespace kestrom::api
