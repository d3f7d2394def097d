#include "kestrom/api/password_gate.hpp"

#include <iterator>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrom::api {
namespace {

// Nobody but the map holds the peer or waits for it, and its penalty has passed. The read is let
// go before the peer may be erased.
template <typename Peer> bool forgettable(Peer &peer, long handles, common::Clock::time_point now) {
  if (handles != 1) {
    return false;
  }
  const auto held = peer.try_read();
  return held && **held <= now;
}

} // namespace

boost::asio::awaitable<PasswordGate::Turn> PasswordGate::turn(const boost::asio::ip::address &peer) {
  std::shared_ptr<Peer> entry;
  {
    const auto now = common::Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = peers_.begin(); it != peers_.end();) {
      it = forgettable(*it->second, it->second.use_count(), now) ? peers_.erase(it) : std::next(it);
    }
    auto &found = peers_[peer];
    if (!found) {
      found = std::make_shared<Peer>(common::Clock::time_point{}, common::LockRank::alone("password_gate"));
    }
    entry = found;
  }
  auto held = co_await entry->write();
  if (common::Clock::now() < *held) {
    common::Timer penalty(co_await boost::asio::this_coro::executor, *held);
    co_await penalty.async_wait(boost::asio::use_awaitable);
  }
  co_return Turn(std::move(entry), std::move(held));
}

} // namespace kestrom::api
