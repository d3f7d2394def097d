#pragma once
// Password guesses of a peer other than 127.0.0.1 cost the guessers, not the machine. A peer's
// checks run one at a time, however many connections and streams it opens, and after a failed
// check its next one starts no sooner than a second later. Strangers together have a budget of
// failed checks, a few a second, which their checks take in turn, one address after the other:
// more addresses do not mean more guesses. A check that does not fail gives its share back. A
// host that has passed a check before (a farm's management host) needs no share, so it is
// answered however the strangers crowd the budget; its failures are counted in it all the same.
// The waits come before the check, so a right password is answered no sooner than a wrong one
// would be. They are timers on the run's clock: they hold no thread, and end with their request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/clock.hpp"
#include "kestrom/api/peer_turns.hpp"

namespace kestrom::api {

inline constexpr std::chrono::seconds FAILED_CHECK_PENALTY{1};
// The strangers' budget of failed checks: one more every interval, at most a burst saved up.
inline constexpr std::chrono::milliseconds STRANGERS_CHECK_INTERVAL{250};
inline constexpr std::size_t STRANGERS_CHECK_BURST = 4;
// Hosts that passed a check and are remembered for it; the one that passed longest ago goes first.
inline constexpr std::size_t KNOWN_HOSTS = 16;

class PasswordGate {
  // Each peer's turn holds when its next check may start.
  using Peers = PeerTurns<common::Clock::time_point>;

public:
  // A peer's right to run one check, until it is let go.
  class Turn {
  public:
    // The check failed: the peer's next one waits a penalty from now, and the failure stays
    // counted in the strangers' budget.
    void failed();
    // The password was right: the peer is a known host from now on.
    void passed();

    Turn(Turn &&other) noexcept;
    Turn &operator=(Turn &&) = delete;
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    ~Turn();

  private:
    friend class PasswordGate;
    Turn(PasswordGate &gate, boost::asio::ip::address address, bool charged, Peers::Turn peer);
    PasswordGate *gate_;
    boost::asio::ip::address address_;
    // It holds a share of the strangers' budget, given back unless the check fails.
    bool charged_;
    Peers::Turn peer_;
  };

  // Waits until the peer's previous checks have ended, its penalty has passed and, for a
  // stranger, the budget has a share for it.
  [[nodiscard]] boost::asio::awaitable<Turn> turn(const boost::asio::ip::address &peer);

  // Whether `peer` has passed a check and is still remembered for it.
  [[nodiscard]] bool known_host(const boost::asio::ip::address &peer);

private:
  // When the budget has its next share: each share taken moves it on an interval.
  [[nodiscard]] common::Clock::time_point next_share() const;
  void take_share(common::Clock::time_point now);
  void forget_waiter(std::uint64_t ticket);
  [[nodiscard]] bool known(const boost::asio::ip::address &peer) const;

  // Peers with a check waiting or running, or a penalty still to come.
  Peers peers_{"password_gate", common::Clock::time_point{}};
  std::mutex mutex_;
  // When the budget would be spent with nothing saved up; a share is free while it lies less
  // than a burst ahead of now.
  common::Clock::time_point spent_until_{};
  // Strangers waiting for a share, one ticket each, in the order they came.
  std::deque<std::uint64_t> waiting_;
  std::uint64_t next_ticket_ = 0;
  // Known hosts, the one that passed longest ago first.
  std::deque<boost::asio::ip::address> known_;
};

} // namespace kestrom::api
