#pragma once
// Bounds the work a pool client has handed the mining loop and the loop has not taken yet. Each
// NewWork carries a ticket, held until the loop has taken the message (or the channel drops it);
// while `limit` tickets are out, the next one waits. A pool flooding notifications while the loop
// is busy then makes the client wait, its lines waiting in the socket, instead of filling memory
// with jobs of up to tens of kilobytes each. Nothing is dropped: the loop sees every job in order.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"

namespace stratum {

// Jobs the mining loop may have queued and untaken from one client: it takes work far faster than
// any pool sends it, so only a flood ever waits.
inline constexpr std::size_t UNTAKEN_WORK_LIMIT = 8;

class WorkTickets {
public:
  explicit WorkTickets(std::size_t limit);

  // A ticket, once fewer than `limit` are out.
  [[nodiscard]] boost::asio::awaitable<std::shared_ptr<const void>> issue();

private:
  struct Out {};

  explicit WorkTickets(std::pair<common::Sender<Out>, std::shared_ptr<common::Receiver<Out>>> ends);

  // A ticket out is a unit in this channel; giving the ticket back takes the unit out again.
  common::Sender<Out> out_;
  std::shared_ptr<common::Receiver<Out>> back_;
};

} // namespace stratum
