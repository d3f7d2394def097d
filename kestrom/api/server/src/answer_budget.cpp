#include "answer_budget.hpp"

#include <algorithm>

#include "kestrom/api/request.hpp"

namespace kestrom::api {

AnswerBudget::Ticket::Ticket(std::shared_ptr<AnswerBudget> budget, boost::asio::ip::address peer)
    : budget_(std::move(budget)), peer_(peer) {}

AnswerBudget::Ticket::Ticket(Ticket &&other) noexcept
    : budget_(std::move(other.budget_)), peer_(other.peer_), held_(std::exchange(other.held_, 0)),
      reply_(std::exchange(other.reply_, 0)), strangers_reply_(std::exchange(other.strangers_reply_, 0)) {}

AnswerBudget::Ticket::~Ticket() {
  if (budget_) {
    budget_->give_back(peer_, held_, reply_, strangers_reply_);
  }
}

bool AnswerBudget::Ticket::hold(std::size_t bytes) {
  if (budget_ && !budget_->hold(peer_, bytes)) {
    return false;
  }
  held_ += bytes;
  return true;
}

bool AnswerBudget::Ticket::hold_reply(std::size_t bytes) {
  if (!budget_) {
    return true;
  }
  const auto counted = budget_->hold_reply(peer_, bytes);
  if (!counted.held) {
    return false;
  }
  reply_ += bytes;
  strangers_reply_ += counted.stranger ? bytes : 0;
  return true;
}

std::optional<AnswerBudget::Ticket> AnswerBudget::take(const boost::asio::ip::address &peer) {
  if (is_local_peer(peer)) {
    return Ticket(nullptr, peer);
  }
  const bool stranger = !hosts_.known || !hosts_.known(peer);
  const bool in_line = hosts_.in_line && hosts_.in_line(peer);
  const std::scoped_lock lock(mutex_);
  auto &mine = per_address_[peer];
  // Past the strangers' budgets only a peer with no answer running (nor reply held) gets one: a
  // host that asks one thing at a time is not refused for what the crowd asks or holds. Nor is
  // a client that gave up on an answer still waiting and asks again: the waiting one gives way.
  // A known host's replies are not the crowd's.
  const std::size_t giving_way = mine.answers > 0 && in_line ? 1 : 0;
  const bool crowded = (running_ >= strangers_ || (stranger && replies_held_ >= replies_)) && mine.answers > giving_way;
  if (crowded || mine.answers >= per_peer_ || mine.reply_bytes >= replies_per_peer_) {
    if (mine.answers == 0) {
      per_address_.erase(peer);
    }
    return std::nullopt;
  }
  ++mine.answers;
  ++running_;
  return Ticket(shared_from_this(), peer);
}

bool AnswerBudget::hold(const boost::asio::ip::address &peer, std::size_t bytes) {
  const std::scoped_lock lock(mutex_);
  auto &mine = per_address_.at(peer);
  if (bytes > bytes_per_peer_ - mine.bytes) {
    return false;
  }
  mine.bytes += bytes;
  return true;
}

AnswerBudget::Counted AnswerBudget::hold_reply(const boost::asio::ip::address &peer, std::size_t bytes) {
  const bool stranger = !hosts_.known || !hosts_.known(peer);
  const std::scoped_lock lock(mutex_);
  auto &mine = per_address_.at(peer);
  // An address holding no reply may go past its own budget (a log listing of 2 MiB), never past
  // the strangers' together: many addresses cost an attacker nothing.
  const bool fits_mine =
      mine.reply_bytes == 0 || bytes <= replies_per_peer_ - std::min(mine.reply_bytes, replies_per_peer_);
  const bool fits_all = !stranger || bytes <= replies_ - std::min(replies_held_, replies_);
  if (!fits_mine || !fits_all) {
    return {.held = false, .stranger = stranger};
  }
  mine.reply_bytes += bytes;
  replies_held_ += stranger ? bytes : 0;
  return {.held = true, .stranger = stranger};
}

void AnswerBudget::give_back(const boost::asio::ip::address &peer, std::size_t bytes, std::size_t reply_bytes,
                             std::size_t strangers_reply_bytes) {
  const std::scoped_lock lock(mutex_);
  --running_;
  replies_held_ -= strangers_reply_bytes;
  auto &mine = per_address_.at(peer);
  mine.bytes -= bytes;
  mine.reply_bytes -= reply_bytes;
  if (--mine.answers == 0) {
    per_address_.erase(peer);
  }
}

} // namespace kestrom::api
