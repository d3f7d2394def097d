#pragma once
// Password guesses of a peer other than 127.0.0.1 cost that peer, not the machine. The peer's
// checks run one at a time, however many connections and streams it opens, and after a failed
// check its next one starts no sooner than a second later. The wait comes before the check, so a
// right password is answered no sooner than a wrong one would be while the peer is in penalty,
// and guessing is held to about one password a second per address. Waits are timers on the
// run's clock: they hold no thread, and no other peer.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/clock.hpp"
#include "common/rwlock.hpp"

namespace kestrom::api {

inline constexpr std::chrono::seconds FAILED_CHECK_PENALTY{1};

class PasswordGate {
  // When the peer's next check may start; its lock is held through each check.
  using Peer = common::AsyncRwLock<common::Clock::time_point>;

public:
  // A peer's right to run one check, until it is let go.
  class Turn {
  public:
    // The check failed: the peer's next one waits a penalty from now.
    void failed() { *held_ = common::Clock::now() + FAILED_CHECK_PENALTY; }

  private:
    friend class PasswordGate;
    Turn(std::shared_ptr<Peer> peer, common::WriteGuard<common::Clock::time_point> held)
        : peer_(std::move(peer)), held_(std::move(held)) {}
    // Declared first to go last: the guard points into it.
    std::shared_ptr<Peer> peer_;
    common::WriteGuard<common::Clock::time_point> held_;
  };

  // Waits until the peer's previous checks have ended and its penalty has passed.
  [[nodiscard]] boost::asio::awaitable<Turn> turn(const boost::asio::ip::address &peer);

private:
  std::mutex mutex_;
  // Peers with a check waiting or running, or a penalty still to come.
  std::map<boost::asio::ip::address, std::shared_ptr<Peer>> peers_;
};

} // namespace kestrom::api
