#pragma once
// One poller for every receive ring of a bridge: a single looking thread looks at the rings that a
// task waits on, however many boards there are, and wakes only the tasks whose ring holds a record.
// The co-processor signals nothing for a record, so the rings are polled: POLL_PERIOD after a
// record, the wait doubling while none comes, up to IDLE_POLL_MAX, so the first record after a
// quiet spell waits at most that long and a quiet bridge costs one look per IDLE_POLL_MAX.
// The looks sleep on a thread of their own, not on a timer of the io_context: a timer's wake-up
// goes through the reactor and its timer descriptor, about twice the cost of a plain sleep, and a
// thousand of them a second were most of what the daemon spent while mining. The thread sleeps on
// the monotonic clock (it looks at memory the co-processor fills in real time) and waits for a task
// while none waits. Any thread may wait; a woken task runs on its own executor.
// When the executor's io_context shuts down, the waits still held here are destroyed with it, as
// its own timers' are, and with them the tasks that wait (and the rings those hold).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "common/detail/waiters.hpp"

namespace m4_buffers {

// How soon a ring is looked at again after a record.
inline constexpr std::chrono::microseconds POLL_PERIOD{10};
// The longest wait between two looks at a ring that a task waits on.
inline constexpr std::chrono::microseconds IDLE_POLL_MAX{1000};

class ReceivePoller : public common::detail::Waitable {
public:
  // `never`: a poller that never looks, for tests of a task whose poller falls behind.
  enum class Looks { on_own_thread, never };

  // The waits still held when `executor`'s io_context shuts down are destroyed with it.
  explicit ReceivePoller(const boost::asio::any_io_executor &executor, Looks looks = Looks::on_own_thread);
  // Ends the looking thread. Never the last owner on that thread: it holds no owner of the poller
  // and only posts what it wakes.
  ~ReceivePoller() override;

  // Completes, taking nothing, once the ring of these two indexes holds a record; completes with
  // operation_aborted when cancelled. void(error_code).
  template <typename Token> auto async_wait(std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, Token &&token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler, std::shared_ptr<ReceivePoller> poller, std::uint32_t *rd, std::uint32_t *wr) {
          using Handler = std::decay_t<decltype(handler)>;
          poller->wait(rd, wr, common::detail::WaitHandler(common::detail::PostedHandler<Handler>(std::move(handler))));
        },
        token, std::static_pointer_cast<ReceivePoller>(shared_from_this()), rd_ptr, wr_ptr);
  }

  // A task took records: more tend to follow, so the next looks come soon.
  void records_taken();

private:
  // A ring that tasks wait on, by its indexes; it leaves the list with its last waiter, so the
  // indexes are read only while a waiting task holds the ring (and with it the mapping).
  struct Ring {
    std::uint32_t *rd_ptr;
    std::uint32_t *wr_ptr;
    Waiters waiters;
  };

  // Destroys the waits left when the io_context shuts down.
  class Shutdown;
  // Takes every wait out for good: a wait that comes later ends at once.
  Waiters give_up_waits();

  void wait(std::uint32_t *rd_ptr, std::uint32_t *wr_ptr, common::detail::WaitHandler handler);
  bool leave(std::uint64_t id, Waiters &left, Waiters &granted) override;
  // The looking thread's loop, until `stopping_`.
  void look_while_waited();

  Shutdown &shutdown_;
  const Looks looks_;
  std::mutex mutex_;                  // guards what follows
  std::condition_variable waited_on_; // a ring got its first waiter, or the poller ends
  std::vector<Ring> rings_;
  bool shut_down_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::duration period_ = POLL_PERIOD;
  std::thread looker_; // started by the first wait, joined by the destructor
};

} // namespace m4_buffers
