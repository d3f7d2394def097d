#pragma once
// One poller for every receive ring of a bridge: a single timer looks at the rings that a task
// waits on, however many boards there are, and wakes only the tasks whose ring holds a record.
// The co-processor signals nothing for a record, so the rings are polled: POLL_PERIOD after a
// record, the wait doubling while none comes, up to IDLE_POLL_MAX, so the first record after a
// quiet spell waits at most that long and a quiet bridge costs one look per IDLE_POLL_MAX.
// Nothing is polled while no task waits. Any thread may wait; the looks run on a strand.
// When the executor's io_context shuts down, the waits still held here are destroyed with it, as
// its own timers' are, and with them the tasks that wait (and the rings those hold).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/strand.hpp>

#include "common/clock.hpp"
#include "common/detail/waiters.hpp"

namespace m4_buffers {

// How soon a ring is looked at again after a record.
inline constexpr std::chrono::microseconds POLL_PERIOD{10};
// The longest wait between two looks at a ring that a task waits on.
inline constexpr std::chrono::microseconds IDLE_POLL_MAX{1000};

class ReceivePoller : public common::detail::Waitable {
public:
  explicit ReceivePoller(const boost::asio::any_io_executor &executor);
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
  void cancel(std::uint64_t id) override;
  // On the strand.
  void arm();
  void look();

  Shutdown &shutdown_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  common::Timer timer_; // the strand's only
  std::mutex mutex_;    // guards what follows
  std::vector<Ring> rings_;
  bool running_ = false;
  bool shut_down_ = false;
  common::Clock::duration period_ = POLL_PERIOD;
};

} // namespace m4_buffers
