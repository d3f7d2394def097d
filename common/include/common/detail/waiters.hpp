#pragma once
// What channels and locks share: a task waiting on one of them is held as a type-erased completion
// handler, woken on its own executor, and a cancelled wait takes itself out of the line. A wait
// ends with its task's execution context too: the context's shutdown takes it out of its line and
// destroys it unrun, as it destroys the handlers of its own timers and sockets, whatever the order
// in which contexts go. No line completes a wait on a context that has gone, and a task left
// waiting is not kept alive by the line it waits in (whose owner it may hold itself).

#include <cstdint>
#include <list>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/intrusive/list_hook.hpp>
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

class Waitable;
// The waits of one execution context that lines hold (context_waits in waiters.cpp).
class ContextWaits;

// The record of the waits of `context`, made on first use.
[[nodiscard]] ContextWaits &context_waits(boost::asio::execution_context &context);

// A wait, with the record of its task's execution context; none for a task of the system
// executor, whose context lasts as long as the process.
struct Wait {
  WaitHandler handler;
  ContextWaits *owner = nullptr;
};

template <typename Handler> ContextWaits *owner_of(const Handler &handler) {
  using Executor = boost::asio::associated_executor_t<Handler>;
  if constexpr (std::is_same_v<Executor, boost::asio::system_executor> ||
                !boost::asio::can_query<const Executor &, boost::asio::execution::context_t>::value) {
    return nullptr;
  } else {
    boost::asio::execution_context &context =
        boost::asio::query(boost::asio::get_associated_executor(handler), boost::asio::execution::context);
    if (&context == &boost::asio::query(boost::asio::system_executor(), boost::asio::execution::context)) {
      return nullptr;
    }
    return &context_waits(context);
  }
}

// One wait in a line. It never moves: lines hand it on by splicing, and while it waits its
// context's record of waits links it.
struct Waiter {
  Waiter(std::uint64_t id, bool exclusive, WaitHandler handler)
      : id(id), exclusive(exclusive), handler(std::move(handler)) {}
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;
  // Leaves its context's record.
  ~Waiter();

  std::uint64_t id;
  bool exclusive;
  WaitHandler handler;
  // Set once it waits in `line` and its context's record links it.
  ContextWaits *owner = nullptr;
  std::weak_ptr<Waitable> line;
  boost::intrusive::list_member_hook<> in_context;
};

// Something tasks wait on. Waits are numbered so that a cancellation, which may come from another
// thread and after the wait has already completed, finds its own wait or nothing.
class Waitable : public std::enable_shared_from_this<Waitable> {
public:
  Waitable() = default;
  Waitable(const Waitable &) = delete;
  Waitable &operator=(const Waitable &) = delete;
  virtual ~Waitable() = default;

  // A cancellation was emitted for wait `id`: if it still waits, it leaves and completes with
  // operation_aborted.
  void cancel(std::uint64_t id);
  // The context of wait `id` has shut down: if it still waits, it leaves and is destroyed unrun.
  // False when it no longer waits.
  bool abandon(std::uint64_t id);

protected:
  // std::list: a wait never moves while lines pass it on (and moving an any_completion_handler
  // by assignment does not compile in Boost 1.81).
  using Waiters = std::list<Waiter>;

  // Appends a wait to `line`, connects its cancellation slot to `cancel` and puts it in its
  // context's record. The caller holds the lock that guards `line`.
  void enqueue(Waiters &line, Wait wait, bool exclusive = false);
  // Moves the wait `id` from `line` to `out`; false when it is no longer waiting.
  static bool take(Waiters &line, std::uint64_t id, Waiters &out);
  // Completes every wait in `waiters`; called without holding any lock.
  static void complete(Waiters &waiters, boost::system::error_code ec);
  static void complete(WaitHandler handler, boost::system::error_code ec);

  // Moves wait `id`, if it still waits, to `left`, and the waits its leaving lets through to
  // `granted`; false when it no longer waits. Takes the lock that guards the lines.
  virtual bool leave(std::uint64_t id, Waiters &left, Waiters &granted) = 0;

private:
  struct Canceller;

  std::uint64_t next_id_ = 0;
};

// Starts `(target->*start)(wait)` as an Asio asynchronous operation completing with
// `void(boost::system::error_code)`, for any completion token.
template <typename Target, typename Token>
auto async_wait(std::shared_ptr<Target> target, void (Target::*start)(Wait), Token &&token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Target> target, void (Target::*start)(Wait)) {
        using Handler = std::decay_t<decltype(handler)>;
        auto *owner = owner_of(handler);
        ((*target).*start)(Wait{WaitHandler(PostedHandler<Handler>(std::move(handler))), owner});
      },
      token, std::move(target), start);
}

} // namespace common::detail
