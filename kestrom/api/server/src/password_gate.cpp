/*
 * Paces password checks by client address, so that guessing is slow while known hosts pass
 * quickly. turn() registers the check and waits out any penalty held for the address. An address
 * not in the known list then waits in a line for a share of a budget that refills one share per
 * STRANGERS_CHECK_INTERVAL, up to a burst. The returned Turn reports the result through passed()
 * or failed(). Addresses that failed recently queue behind the rest, all shared state is guarded
 * by mutex_, and only the newest waiting check of an address keeps the address's place.
 */
#include "kestrom/api/password_gate.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrom::api {
namespace {

// Runs its action however the wait it guards ends.
struct OnExit {
  explicit OnExit(std::function<void()> then) : leave(std::move(then)) {}
  OnExit(const OnExit &) = delete;
  OnExit &operator=(const OnExit &) = delete;
  ~OnExit() { leave(); }
  std::function<void()> leave;
};

} // namespace

PasswordGate::Turn::Turn(PasswordGate &gate, boost::asio::ip::address address, bool charged, Peers::Turn peer)
    : gate_(&gate), address_(address), charged_(charged), peer_(std::move(peer)) {}

// The moved-from Turn keeps no gate and no charge, so only one of the two can give the share back.
PasswordGate::Turn::Turn(Turn &&other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), address_(other.address_),
      charged_(std::exchange(other.charged_, false)), peer_(std::move(other.peer_)) {}

// A charged share is returned unless failed() cleared the charge, so a stranger's check that
// passed, or that neither passed nor failed, costs the budget nothing in the end.
PasswordGate::Turn::~Turn() {
  if (gate_ != nullptr && charged_) {
    const std::scoped_lock lock(gate_->mutex_);
    gate_->spent_until_ -= STRANGERS_CHECK_INTERVAL;
  }
}

// A stranger's failure keeps its share and is remembered, so its next ticket joins the failing
// line; a known host took no share and is charged one now.
void PasswordGate::Turn::failed() {
  const auto now = common::Clock::now();
  *peer_ = now + FAILED_CHECK_PENALTY;
  const std::scoped_lock lock(gate_->mutex_);
  if (std::exchange(charged_, false)) {
    gate_->remember_failure(address_, now);
    return;
  }
  gate_->take_share(now);
}

// The address moves to the newest end, and the oldest is dropped beyond KNOWN_HOSTS; charged_
// stays set, so the destructor refunds the share.
void PasswordGate::Turn::passed() {
  const std::scoped_lock lock(gate_->mutex_);
  auto &known = gate_->known_;
  std::erase(known, address_);
  known.push_back(address_);
  if (known.size() > KNOWN_HOSTS) {
    known.pop_front();
  }
}

std::uint64_t PasswordGate::arrive(const boost::asio::ip::address &peer) {
  const std::scoped_lock lock(mutex_);
  auto &mine = checks_[peer];
  const auto id = next_id_++;
  mine.ids.push_back(id);
  // The check waiting in the line looks again, on its own executor, and gives way.
  if (auto waiting = mine.wake.lock()) {
    boost::asio::post(waiting->get_executor(), [wake = mine.wake] {
      if (auto timer = wake.lock()) {
        timer->cancel();
      }
    });
  }
  return id;
}

// The entry exists from arrive() until its last check leaves, and that last leave also drops the
// address's ticket.
void PasswordGate::leave(const boost::asio::ip::address &peer, std::uint64_t id) {
  const std::scoped_lock lock(mutex_);
  const auto it = checks_.find(peer);
  std::erase(it->second.ids, id);
  if (it->second.ids.empty()) {
    if (it->second.place) {
      drop_ticket(*it->second.place);
    }
    checks_.erase(it);
  }
}

bool PasswordGate::in_line(const boost::asio::ip::address &peer) {
  const std::scoped_lock lock(mutex_);
  const auto it = checks_.find(peer);
  return it != checks_.end() && it->second.place.has_value();
}

std::uint64_t PasswordGate::join_line(const boost::asio::ip::address &peer, common::Clock::time_point now) {
  forget_failures(now);
  const auto ticket = next_id_++;
  if (failed_at_.contains(peer)) {
    failing_.push_back(ticket);
  } else {
    fresh_.push_back(ticket);
  }
  return ticket;
}

// Fresh tickets come first, the newest of them first of all, and failing ones follow in arrival
// order. For example, with fresh_ [7, 9] and failing_ [4], ticket 9 has 0 ahead, 7 has 1 and 4 has
// 2.
std::size_t PasswordGate::ahead(std::uint64_t ticket) const {
  if (const auto it = std::ranges::find(fresh_, ticket); it != fresh_.end()) {
    return static_cast<std::size_t>(fresh_.end() - it) - 1;
  }
  return fresh_.size() + static_cast<std::size_t>(std::ranges::find(failing_, ticket) - failing_.begin());
}

void PasswordGate::drop_ticket(std::uint64_t ticket) {
  std::erase(fresh_, ticket);
  std::erase(failing_, ticket);
}

void PasswordGate::remember_failure(const boost::asio::ip::address &peer, common::Clock::time_point now) {
  forget_failures(now);
  failed_at_[peer] = now;
  failures_.emplace_back(now, peer);
}

// failures_ is in time order, so the loop stops at the first recent entry. The map entry is erased
// only if it still holds this failure's time, so a later failure of the same address keeps it
// remembered.
void PasswordGate::forget_failures(common::Clock::time_point now) {
  while (!failures_.empty() && failures_.front().first + FAILURE_MEMORY <= now) {
    const auto &[at, peer] = failures_.front();
    if (const auto it = failed_at_.find(peer); it != failed_at_.end() && it->second == at) {
      failed_at_.erase(it);
    }
    failures_.pop_front();
  }
}

// Shares may be taken while this is at or before now. With a burst of 3, an interval of 1 s and
// spent_until_ in the past, three takes set it to now+1, now+2 and now+3, giving next_share now-1,
// now and now+1, so a fourth waits one second.
common::Clock::time_point PasswordGate::next_share() const {
  return spent_until_ - static_cast<long>(STRANGERS_CHECK_BURST - 1) * STRANGERS_CHECK_INTERVAL;
}

void PasswordGate::take_share(common::Clock::time_point now) {
  spent_until_ = std::max(spent_until_, now) + STRANGERS_CHECK_INTERVAL;
}

bool PasswordGate::known(const boost::asio::ip::address &peer) const {
  return std::ranges::find(known_, peer) != known_.end();
}

bool PasswordGate::known_host(const boost::asio::ip::address &peer) {
  const std::scoped_lock lock(mutex_);
  return known(peer);
}

boost::asio::awaitable<std::optional<PasswordGate::Turn>> PasswordGate::turn(const boost::asio::ip::address &peer) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto id = arrive(peer);
  // leave() runs on every exit, also when the coroutine is destroyed while suspended.
  const OnExit gone{[this, peer, id] { leave(peer, id); }};
  const auto now = common::Clock::now();
  const auto penalty_over = [now](common::Clock::time_point next) { return next <= now; };
  auto held = co_await peers_.turn(peer, penalty_over);
  if (common::Clock::now() < *held) {
    common::Timer penalty(executor, *held);
    co_await penalty.async_wait(boost::asio::use_awaitable);
  }
  bool stranger = false;
  {
    const std::scoped_lock lock(mutex_);
    stranger = !known(peer);
  }
  if (!stranger) {
    co_return Turn(*this, peer, false, std::move(held));
  }
  // A stranger takes a share once the budget holds one for each ticket before its own and one
  // more; each share taken before it moves its time on as much as the line moves up.
  const auto timer = std::make_shared<common::Timer>(executor);
  bool replaced = false;
  while (true) {
    common::Clock::time_point due;
    {
      const auto at = common::Clock::now();
      const std::scoped_lock lock(mutex_);
      auto &mine = checks_.at(peer);
      if (!mine.place) {
        mine.place = join_line(peer, at);
      }
      due = next_share() + static_cast<long>(ahead(*mine.place)) * STRANGERS_CHECK_INTERVAL;
      if (due <= at) {
        take_share(at);
        drop_ticket(*std::exchange(mine.place, std::nullopt));
        // The check no longer waits, so a later arrival must not cancel this timer.
        mine.wake.reset();
        break;
      }
      // A newer check of the address waits for its turn: the place is its own now. Only a
      // check that would wait gives way; one whose share is due runs.
      replaced = mine.ids.back() != id;
      if (!replaced) {
        mine.wake = timer;
      }
    }
    if (replaced) {
      break;
    }
    timer->expires_at(due);
    // A cancel posted by arrive() ends the wait early; the error is ignored and the loop looks
    // again.
    auto [woken] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)woken;
  }
  if (replaced) {
    co_return std::nullopt;
  }
  co_return Turn(*this, peer, true, std::move(held));
}

} // namespace kestrom::api
