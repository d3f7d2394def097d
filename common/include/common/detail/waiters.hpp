#pragma once
// What channels and locks share: a task waiting on one of them is held as a type-erased completion
// handler, woken on its own executor, and a cancelled wait takes itself out of the line.

#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace common::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Calling this handler, from any thread, posts the completion to the wrapped handler's own
// executor: a task that makes a wait ready never runs the waiter inline. While the wait lasts,
// the waiter's execution context counts it as outstanding work, so `run()` does not return early.
template <typename Handler> class PostedHandler {
public:
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

  explicit PostedHandler(Handler handler)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler_);
  }

  void operator()(boost::system::error_code ec) { boost::asio::post(boost::asio::append(std::move(handler_), ec)); }

private:
  using TrackedExecutor = decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                       boost::asio::execution::outstanding_work.tracked));

  TrackedExecutor work_;
  Handler handler_;
};

// Something tasks wait on. Waits are numbered so that a cancellation, which may come from another
// thread and after the wait has already completed, finds its own wait or nothing.
class Waitable : public std::enable_shared_from_this<Waitable> {
public:
  Waitable() = default;
  Waitable(const Waitable &) = delete;
  Waitable &operator=(const Waitable &) = delete;
  virtual ~Waitable() = default;

protected:
  struct Waiter {
    std::uint64_t id;
    bool exclusive;
    WaitHandler handler;
  };
  // std::list: moving an any_completion_handler by assignment does not compile in Boost 1.81.
  using Waiters = std::list<Waiter>;

  // Appends a wait to `line` and connects its cancellation slot to `cancel`. The caller holds the
  // lock that guards `line`.
  void enqueue(Waiters &line, WaitHandler handler, bool exclusive = false);
  // Moves the wait `id` from `line` to `out`; false when it is no longer waiting.
  static bool take(Waiters &line, std::uint64_t id, Waiters &out);
  // Completes every wait in `waiters`; called without holding any lock.
  static void complete(Waiters &waiters, boost::system::error_code ec);
  static void complete(WaitHandler handler, boost::system::error_code ec);

  // A cancellation was emitted for wait `id`: remove it if it still waits and complete it with
  // operation_aborted.
  virtual void cancel(std::uint64_t id) = 0;

private:
  struct Canceller;

  std::uint64_t next_id_ = 0;
};

// Starts `(target->*start)(handler)` as an Asio asynchronous operation completing with
// `void(boost::system::error_code)`, for any completion token.
template <typename Target, typename Token>
auto async_wait(std::shared_ptr<Target> target, void (Target::*start)(WaitHandler), Token &&token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Target> target, void (Target::*start)(WaitHandler)) {
        using Handler = std::decay_t<decltype(handler)>;
        ((*target).*start)(WaitHandler(PostedHandler<Handler>(std::move(handler))));
      },
      token, std::move(target), start);
}

} // namespace common::detail
