#pragma once
// Password guesses of a peer other than 127.0.0.1 cost the guessers, not the machine. A peer's
// checks run one at a time, however many connections and streams it opens, and after a failed
// check its next one starts no sooner than a second later. Strangers together have a budget of
// failed checks, a few a second, which their checks take in turn: more addresses do not mean
// more guesses. A check that does not fail gives its share back. A host that has passed a check
// before (a farm's management host) needs no share, so it is answered however the strangers
// crowd the budget; its failures are counted in it all the same.
//
// Strangers wait for a share in two lines. An address with no failed check in the last
// FAILURE_MEMORY goes first, the one that came last first of all: a host never seen before is
// not held behind a crowd of guessers, nor behind the new addresses a crowd showed up with
// before it. Addresses that failed lately follow, in the order they came. A check that waits in
// the line gives its place to its address's next check (a client that gave up and asks again)
// and is answered unchecked, so a retry neither waits behind its own abandoned check nor starts
// again at the end.
//
// The waits come before the check, so a right password is answered no sooner than a wrong one
// would be. They are timers on the run's clock: they hold no thread, and end with their request.
// A check waits on its own task's executor, which must run one handler at a time (a strand).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/clock.hpp"
#include "kestrom/api/peer_turns.hpp"

namespace kestrom::api {

inline constexpr std::chrono::seconds FAILED_CHECK_PENALTY{1};
// The strangers' budget of failed checks: one more every interval, at most a burst saved up.
inline constexpr std::chrono::milliseconds STRANGERS_CHECK_INTERVAL{250};
inline constexpr std::size_t STRANGERS_CHECK_BURST = 4;
// How long a stranger's failed check puts its address in the second line. A crowd that waits
// it out before each guess brings a new-looking guess per address per FAILURE_MEMORY: up to a
// thousand addresses, fewer than the budget serves. Kept per failure, so at most the budget's
// failures in that time (about 1200).
inline constexpr std::chrono::minutes FAILURE_MEMORY{5};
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
  // stranger, the budget has a share for it. None when the peer's next check has taken its
  // place in the line meanwhile: it is not to be checked.
  [[nodiscard]] boost::asio::awaitable<std::optional<Turn>> turn(const boost::asio::ip::address &peer);

  // Whether a check of the peer waits in the strangers' line: the peer's next check takes its
  // place, and it ends.
  [[nodiscard]] bool in_line(const boost::asio::ip::address &peer);

  // Whether `peer` has passed a check and is still remembered for it.
  [[nodiscard]] bool known_host(const boost::asio::ip::address &peer);

private:
  // One address's checks inside the gate.
  struct Checks {
    // In the order they came; the last one is the one to check.
    std::vector<std::uint64_t> ids;
    // Its ticket in the line, held by the check waiting there or left for the next one.
    std::optional<std::uint64_t> place;
    // The timer the check in the line waits on, to end the wait when a newer check comes.
    std::weak_ptr<common::Timer> wake;
  };

  std::uint64_t arrive(const boost::asio::ip::address &peer);
  void leave(const boost::asio::ip::address &peer, std::uint64_t id);
  // A ticket at the end of the line the peer belongs in.
  std::uint64_t join_line(const boost::asio::ip::address &peer, common::Clock::time_point now);
  // Tickets before it in the lines.
  [[nodiscard]] std::size_t ahead(std::uint64_t ticket) const;
  void drop_ticket(std::uint64_t ticket);
  void remember_failure(const boost::asio::ip::address &peer, common::Clock::time_point now);
  void forget_failures(common::Clock::time_point now);
  // When the budget has its next share: each share taken moves it on an interval.
  [[nodiscard]] common::Clock::time_point next_share() const;
  void take_share(common::Clock::time_point now);
  [[nodiscard]] bool known(const boost::asio::ip::address &peer) const;

  // Peers with a check waiting or running, or a penalty still to come.
  Peers peers_{"password_gate", common::Clock::time_point{}};
  std::mutex mutex_;
  // When the budget would be spent with nothing saved up; a share is free while it lies less
  // than a burst ahead of now.
  common::Clock::time_point spent_until_{};
  std::map<boost::asio::ip::address, Checks> checks_;
  std::uint64_t next_id_ = 0;
  // Tickets of strangers without a recent failure, in the order they came; the last goes first.
  std::vector<std::uint64_t> fresh_;
  // Tickets of strangers that failed lately, in the order they came, after every fresh one.
  std::deque<std::uint64_t> failing_;
  // Strangers' failed checks within FAILURE_MEMORY: each address's last, and all in order.
  std::map<boost::asio::ip::address, common::Clock::time_point> failed_at_;
  std::deque<std::pair<common::Clock::time_point, boost::asio::ip::address>> failures_;
  // Known hosts, the one that passed longest ago first.
  std::deque<boost::asio::ip::address> known_;
};

} // namespace kestrom::api
