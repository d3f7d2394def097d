#include "answer_budget.hpp"

#include <algorithm>

#include "kestrom/api/request.hpp"

namespace kestrom::api {

AnswerBudget::Ticket::Ticket(std::shared_ptr<AnswerBudget> budget, boost::asio::ip::address peer)
    : budget_(std::move(budget)), peer_(peer) {}

AnswerBudget::Ticket::Ticket(Ticket &&other) noexcept
    : budget_(std::move(other.budget_)), peer_(other.peer_), held_(std::exchange(other.held_, 0)),
      reply_(std::exchange(other.reply_, 0)) {}

AnswerBudget::Ticket::~Ticket() {
  if (budget_) {
    budget_->give_back(peer_, held_, reply_);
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
  if (budget_ && !budget_->hold_reply(peer_, bytes)) {
    return false;
  }
  reply_ += bytes;
  return true;
}

std::optional<AnswerBudget::Ticket> AnswerBudget::take(const boost::asio::ip::address &peer) {
  if (is_local_peer(peer)) {
    return Ticket(nullptr, peer);
  }
  const std::scoped_lock lock(mutex_);
  auto &mine = per_address_[peer];
  // Past the strangers' budgets only a peer with no answer running (nor reply held) gets one: a
  // host that asks one thing at a time is not refused for what the crowd asks or holds. Nor is
  // a client that gave up on an answer still waiting and asks again: the waiting one gives way.
  const std::size_t giving_way = mine.answers > 0 && gives_way_ && gives_way_(peer) ? 1 : 0;
  const bool crowded = (running_ >= strangers_ || replies_held_ >= replies_) && mine.answers > giving_way;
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

bool AnswerBudget::hold_reply(const boost::asio::ip::address &peer, std::size_t bytes) {
  const std::scoped_lock lock(mutex_);
  auto &mine = per_address_.at(peer);
  // An address's first reply is always kept, whatever its size: a host that reads its replies
  // is never refused one for what the crowd holds.
  const bool fits = bytes <= replies_per_peer_ - std::min(mine.reply_bytes, replies_per_peer_) &&
                    bytes <= replies_ - std::min(replies_held_, replies_);
  if (mine.reply_bytes > 0 && !fits) {
    return false;
  }
  mine.reply_bytes += bytes;
  replies_held_ += bytes;
  return true;
}

void AnswerBudget::give_back(const boost::asio::ip::address &peer, std::size_t bytes, std::size_t reply_bytes) {
  const std::scoped_lock lock(mutex_);
  --running_;
  replies_held_ -= reply_bytes;
  auto &mine = per_address_.at(peer);
  mine.bytes -= bytes;
  mine.reply_bytes -= reply_bytes;
  if (--mine.answers == 0) {
    per_address_.erase(peer);
  }
}

} // namespace kestrom::api
