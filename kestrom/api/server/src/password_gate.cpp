#include "kestrom/api/password_gate.hpp"

#include <algorithm>
#include <functional>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrom::api {
namespace {

// Takes the ticket out of the line however its wait ends.
struct InLine {
  explicit InLine(std::function<void()> then) : leave(std::move(then)) {}
  InLine(const InLine &) = delete;
  InLine &operator=(const InLine &) = delete;
  ~InLine() { leave(); }
  std::function<void()> leave;
};

} // namespace

PasswordGate::Turn::Turn(PasswordGate &gate, boost::asio::ip::address address, bool charged, Peers::Turn peer)
    : gate_(&gate), address_(address), charged_(charged), peer_(std::move(peer)) {}

PasswordGate::Turn::Turn(Turn &&other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), address_(other.address_),
      charged_(std::exchange(other.charged_, false)), peer_(std::move(other.peer_)) {}

PasswordGate::Turn::~Turn() {
  if (gate_ != nullptr && charged_) {
    const std::scoped_lock lock(gate_->mutex_);
    gate_->spent_until_ -= STRANGERS_CHECK_INTERVAL;
  }
}

void PasswordGate::Turn::failed() {
  const auto now = common::Clock::now();
  *peer_ = now + FAILED_CHECK_PENALTY;
  if (std::exchange(charged_, false)) {
    return;
  }
  const std::scoped_lock lock(gate_->mutex_);
  gate_->take_share(now);
}

void PasswordGate::Turn::passed() {
  const std::scoped_lock lock(gate_->mutex_);
  auto &known = gate_->known_;
  std::erase(known, address_);
  known.push_back(address_);
  if (known.size() > KNOWN_HOSTS) {
    known.pop_front();
  }
}

common::Clock::time_point PasswordGate::next_share() const {
  return spent_until_ - static_cast<long>(STRANGERS_CHECK_BURST - 1) * STRANGERS_CHECK_INTERVAL;
}

void PasswordGate::take_share(common::Clock::time_point now) {
  spent_until_ = std::max(spent_until_, now) + STRANGERS_CHECK_INTERVAL;
}

void PasswordGate::forget_waiter(std::uint64_t ticket) {
  const std::scoped_lock lock(mutex_);
  std::erase(waiting_, ticket);
}

bool PasswordGate::known(const boost::asio::ip::address &peer) const {
  return std::ranges::find(known_, peer) != known_.end();
}

bool PasswordGate::known_host(const boost::asio::ip::address &peer) {
  const std::scoped_lock lock(mutex_);
  return known(peer);
}

boost::asio::awaitable<PasswordGate::Turn> PasswordGate::turn(const boost::asio::ip::address &peer) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto now = common::Clock::now();
  const auto penalty_over = [now](common::Clock::time_point next) { return next <= now; };
  auto held = co_await peers_.turn(peer, penalty_over);
  if (common::Clock::now() < *held) {
    common::Timer penalty(executor, *held);
    co_await penalty.async_wait(boost::asio::use_awaitable);
  }
  std::uint64_t ticket = 0;
  bool stranger = false;
  {
    std::lock_guard lock(mutex_);
    stranger = !known(peer);
    if (stranger) {
      ticket = next_ticket_++;
      waiting_.push_back(ticket);
    }
  }
  if (!stranger) {
    co_return Turn(*this, peer, false, std::move(held));
  }
  const InLine in_line{[this, ticket] { forget_waiter(ticket); }};
  // A stranger takes a share once the budget holds one for each stranger before it in the line
  // and one more; each share taken before it moves its time on as much as the line moves up.
  while (true) {
    common::Clock::time_point due;
    {
      const auto at = common::Clock::now();
      std::lock_guard lock(mutex_);
      const auto ahead = std::ranges::find(waiting_, ticket) - waiting_.begin();
      due = next_share() + ahead * STRANGERS_CHECK_INTERVAL;
      if (due <= at) {
        take_share(at);
        std::erase(waiting_, ticket);
        break;
      }
    }
    common::Timer share(executor, due);
    co_await share.async_wait(boost::asio::use_awaitable);
  }
  co_return Turn(*this, peer, true, std::move(held));
}

} // namespace kestrom::api
