#include "common/detail/waiters.hpp"

#include <mutex>
#include <vector>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/intrusive/list.hpp>

namespace common::detail {

// The waits of one execution context that lines hold. A line holds a waiting task's handler, not
// the task's context, and the task's frame may hold the line's owner: without this record nothing
// would destroy a wait left when the context goes, and the line would later complete it on a
// context already freed. The context's shutdown destroys them, as it destroys the handlers its
// own services hold; it comes before the context's queue is destroyed, so the tasks a wait's
// leaving lets through, if they are this context's, are queued there and destroyed with it.
class ContextWaits final : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit ContextWaits(boost::asio::execution_context &context) : service(context) {}
  ~ContextWaits() override {
    // Only a wait that began after the shutdown is left, which nothing does.
    const std::lock_guard lock(mutex_);
    for (auto &waiter : waits_) {
      waiter.owner = nullptr;
    }
    waits_.clear();
  }

  // Called with the lock of the wait's line held.
  void add(Waiter &waiter) {
    const std::lock_guard lock(mutex_);
    waits_.push_back(waiter);
  }
  void remove(Waiter &waiter) {
    const std::lock_guard lock(mutex_);
    waits_.erase(waits_.iterator_to(waiter));
  }

private:
  void shutdown() override {
    std::vector<std::pair<std::weak_ptr<Waitable>, std::uint64_t>> left;
    {
      const std::lock_guard lock(mutex_);
      left.reserve(waits_.size());
      for (const auto &waiter : waits_) {
        left.emplace_back(waiter.line, waiter.id);
      }
    }
    // Without the lock: destroying a wait destroys its task, whose waits leave this record.
    for (const auto &[line, id] : left) {
      if (auto alive = line.lock()) {
        alive->abandon(id);
      }
    }
  }

  using InContext = boost::intrusive::member_hook<Waiter, boost::intrusive::list_member_hook<>, &Waiter::in_context>;

  std::mutex mutex_; // guards what follows
  boost::intrusive::list<Waiter, InContext> waits_;
};

ContextWaits &context_waits(boost::asio::execution_context &context) {
  return boost::asio::use_service<ContextWaits>(context);
}

Waiter::~Waiter() {
  if (owner != nullptr) {
    owner->remove(*this);
  }
}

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

void Waitable::cancel(std::uint64_t id) {
  Waiters cancelled;
  Waiters granted;
  leave(id, cancelled, granted);
  complete(cancelled, boost::asio::error::operation_aborted);
  complete(granted, {});
}

bool Waitable::abandon(std::uint64_t id) {
  Waiters abandoned;
  Waiters granted;
  if (!leave(id, abandoned, granted)) {
    return false;
  }
  complete(granted, {});
  // Destroyed unrun, without any lock: its task may hold the last owner of this line.
  abandoned.clear();
  return true;
}

void Waitable::enqueue(Waiters &line, Wait wait, bool exclusive) {
  const auto id = next_id_++;
  auto slot = wait.handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.emplace<Canceller>(weak_from_this(), id);
  }
  auto &waiter = line.emplace_back(id, exclusive, std::move(wait.handler));
  if (wait.owner != nullptr) {
    waiter.line = weak_from_this();
    waiter.owner = wait.owner;
    wait.owner->add(waiter);
  }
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
