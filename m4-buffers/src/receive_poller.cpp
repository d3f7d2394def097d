#include "m4_buffers/receive_poller.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "common/thread_name.hpp"
#include "m4_buffers/layout.hpp"

namespace m4_buffers {
namespace {

bool holds_records(std::uint32_t *rd_ptr, std::uint32_t *wr_ptr) {
  const auto load = [](std::uint32_t *word) {
    return std::atomic_ref(*word).load(std::memory_order_acquire) & RX_MASK;
  };
  return load(rd_ptr) != load(wr_ptr);
}

} // namespace

// The pollers of one io_context. A waiting task's handler is held by its poller, not by the
// io_context, and the task's frame holds its ring, which holds the poller: nothing would ever
// destroy a wait left when the io_context goes. Its shutdown destroys them, as it destroys the
// handlers its own services hold.
class ReceivePoller::Shutdown : public boost::asio::execution_context::service {
public:
  static inline boost::asio::execution_context::id id;

  explicit Shutdown(boost::asio::execution_context &context) : service(context) {}

  void add(ReceivePoller *poller) {
    const std::lock_guard lock(mutex_);
    pollers_.push_back(poller);
  }
  void remove(ReceivePoller *poller) {
    const std::lock_guard lock(mutex_);
    std::erase(pollers_, poller);
  }

private:
  void shutdown() override {
    Waiters given_up;
    {
      const std::lock_guard lock(mutex_);
      for (auto *poller : pollers_) {
        given_up.splice(given_up.end(), poller->give_up_waits());
      }
    }
    // Destroying a wait destroys its task, which may let a poller go: no lock is held here.
    given_up.clear();
  }

  std::mutex mutex_; // guards what follows
  std::vector<ReceivePoller *> pollers_;
};

ReceivePoller::ReceivePoller(const boost::asio::any_io_executor &executor, Looks looks)
    : shutdown_(boost::asio::use_service<Shutdown>(boost::asio::query(executor, boost::asio::execution::context))),
      looks_(looks) {
  shutdown_.add(this);
}

ReceivePoller::~ReceivePoller() {
  // First, so that a shutdown taking the waits finds this poller whole or not at all.
  shutdown_.remove(this);
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  waited_on_.notify_one();
  if (looker_.joinable()) {
    looker_.join();
  }
}

ReceivePoller::Waiters ReceivePoller::give_up_waits() {
  const std::lock_guard lock(mutex_);
  shut_down_ = true;
  Waiters given_up;
  for (auto &ring : rings_) {
    given_up.splice(given_up.end(), ring.waiters);
  }
  rings_.clear();
  return given_up;
}

void ReceivePoller::records_taken() {
  const std::lock_guard lock(mutex_);
  period_ = POLL_PERIOD;
}

void ReceivePoller::wait(std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, common::detail::WaitHandler handler) {
  std::unique_lock lock(mutex_);
  if (shut_down_) {
    // Nothing looks any more: the wait ends at once (posted to an io_context that has shut
    // down, it is destroyed with it).
    lock.unlock();
    complete(std::move(handler), boost::asio::error::operation_aborted);
    return;
  }
  if (holds_records(rd_ptr, wr_ptr)) {
    lock.unlock();
    complete(std::move(handler), {});
    return;
  }
  const bool idle = rings_.empty();
  auto ring = std::find_if(rings_.begin(), rings_.end(), [rd_ptr](const Ring &r) { return r.rd_ptr == rd_ptr; });
  if (ring == rings_.end()) {
    ring = rings_.insert(rings_.end(), Ring{rd_ptr, wr_ptr, {}});
  }
  // Not in the record of its context's waits: this poller's shutdown destroys them.
  enqueue(ring->waiters, common::detail::Wait{std::move(handler)});
  if (looks_ == Looks::never) {
    return;
  }
  if (!looker_.joinable()) {
    looker_ = std::thread([this] { look_while_waited(); });
  } else if (idle) {
    lock.unlock();
    waited_on_.notify_one();
  }
}

bool ReceivePoller::leave(std::uint64_t id, Waiters &left, Waiters & /*granted*/) {
  const std::lock_guard lock(mutex_);
  for (auto ring = rings_.begin(); ring != rings_.end(); ++ring) {
    if (take(ring->waiters, id, left)) {
      if (ring->waiters.empty()) {
        rings_.erase(ring);
      }
      return true;
    }
  }
  return false;
}

void ReceivePoller::look_while_waited() {
  common::name_this_thread("ring-poller");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (rings_.empty()) {
      waited_on_.wait(lock, [this] { return stopping_ || !rings_.empty(); });
      period_ = POLL_PERIOD;
      continue;
    }
    // A notification only ever ends the idle wait above or the poller: the look comes on time.
    const auto look_at = std::chrono::steady_clock::now() + period_;
    if (waited_on_.wait_until(lock, look_at, [this] { return stopping_; })) {
      break;
    }
    Waiters ready;
    std::erase_if(rings_, [&ready](Ring &ring) {
      if (!holds_records(ring.rd_ptr, ring.wr_ptr)) {
        return false;
      }
      ready.splice(ready.end(), ring.waiters);
      return true;
    });
    period_ = ready.empty() ? std::min(period_ * 2, std::chrono::steady_clock::duration(IDLE_POLL_MAX))
                            : std::chrono::steady_clock::duration(POLL_PERIOD);
    // Under the lock: a shutdown of the waiters' io_context cannot come between taking a wait and
    // posting it. Completing only posts, so nothing here runs a task or lets one go.
    complete(ready, {});
  }
}

} // namespace m4_buffers
