#include "stratum/work_tickets.hpp"

#include <utility>

namespace stratum {
namespace {

template <typename T>
std::pair<common::Sender<T>, std::shared_ptr<common::Receiver<T>>>
shared_receiver(std::pair<common::Sender<T>, common::Receiver<T>> ends) {
  return {std::move(ends.first), std::make_shared<common::Receiver<T>>(std::move(ends.second))};
}

} // namespace

WorkTickets::WorkTickets(std::size_t limit) : WorkTickets(shared_receiver(common::channel<Out>(limit))) {}

WorkTickets::WorkTickets(std::pair<common::Sender<Out>, std::shared_ptr<common::Receiver<Out>>> ends)
    : out_(std::move(ends.first)), back_(std::move(ends.second)) {}

boost::asio::awaitable<std::shared_ptr<const void>> WorkTickets::issue() {
  const Out unit;
  // Never closed: this object holds the receiver.
  (void)co_await out_.send(unit);
  auto back = back_;
  // Given back from whichever thread drops the message last.
  co_return std::shared_ptr<const void>(back.get(), [back](const void *) { (void)back->try_recv(); });
}

} // namespace stratum
