#include "common/detail/waiters.hpp"

#include <boost/asio/cancellation_type.hpp>

namespace common::detail {

struct Waitable::Canceller {
  std::weak_ptr<Waitable> target;
  std::uint64_t id;

  void operator()(boost::asio::cancellation_type_t type) const {
    // Every kind of cancellation is honoured: an abandoned wait has taken nothing.
    if (type == boost::asio::cancellation_type::none) {
      return;
    }
    if (auto alive = target.lock()) {
      alive->cancel(id);
    }
  }
};

void Waitable::enqueue(Waiters &line, WaitHandler handler, bool exclusive) {
  const auto id = next_id_++;
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.emplace<Canceller>(weak_from_this(), id);
  }
  line.push_back(Waiter{id, exclusive, std::move(handler)});
}

bool Waitable::take(Waiters &line, std::uint64_t id, Waiters &out) {
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (it->id == id) {
      out.splice(out.end(), line, it);
      return true;
    }
  }
  return false;
}

void Waitable::complete(Waiters &waiters, boost::system::error_code ec) {
  for (auto &waiter : waiters) {
    std::move(waiter.handler)(ec);
  }
  waiters.clear();
}

void Waitable::complete(WaitHandler handler, boost::system::error_code ec) { std::move(handler)(ec); }

} // namespace common::detail
