#pragma once
// Blocking work that requests start (password checks, system commands, settings files): threads
// of its own, apart from the board's devices and below them in priority (thread_priority.hpp),
// so that no number of requests can hold a device back. Jobs come in three classes (`Whose`),
// each with a queue of its own: the daemon's own first, then the owner's (password checks, and
// what a passed password or the machine itself starts), then what anyone may start without a
// password, a stranger's. A stranger's job never
// takes the pool's last thread, so the owner's and the daemon's never wait behind one; nor does
// it take their room: a stranger's job the stranger queue has no room for is refused at once.
// A job whose request has gone, or whose task was cancelled, before a thread took it is dropped
// unrun, and leaves its place to the next job that needs one. A job a thread has taken runs to
// its end, as on the blocking pool (blocking.hpp): its task gets the result, or the exception it
// threw, and the task's next wait ends it as cancelled.
//
//   auto check = [password] { return check_root_password(password); };
//   auto checked = co_await pool.run(std::move(check), request.gone, Whose::Owner);
//   if (!checked) -> REFUSED (queue full) or DROPPED (request gone, task cancelled, pool stopped)
//
// Name a capturing callable before the co_await, as with run_blocking (g++ 12).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

// Set once the request (or its connection) that waits for a job has gone.
using RequestGone = std::shared_ptr<const std::atomic<bool>>;

// Why a job did not run: no room in the queue, or no one waits for it any more.
inline const std::error_code REFUSED = std::make_error_code(std::errc::resource_unavailable_try_again);
inline const std::error_code DROPPED = std::make_error_code(std::errc::operation_canceled);

template <typename T> using PoolResult = std::expected<T, std::error_code>;

// Whose a job is, which decides its queue and its precedence.
enum class Whose {
  // What anyone may start without a password (a log listing, the MAC address, an upload's file
  // before its password): refused when its queue is full, and never on the pool's last thread.
  Stranger,
  // Password checks, bounded where they start (the password gate), and what a passed password or
  // the machine itself starts (a password change): refused only when their own queue is full.
  Owner,
  // Work that must not fail for want of room (settings stores and a start's reads, the network
  // files, an update's install and its reboot), each bounded where it starts (a lock, a command
  // slot, a password passed): queued past any bound.
  Daemon,
};

class RequestPool {
public:
  // `threads` run the jobs, named "requests", at a request thread's priority: strangers' on all
  // but one (with one thread, the pool starts a second for the owner's and the daemon's); at most
  // `queue` of strangers' jobs, and as many of the owner's, wait for one.
  RequestPool(std::size_t threads, std::size_t queue);
  RequestPool(const RequestPool &) = delete;
  RequestPool &operator=(const RequestPool &) = delete;
  ~RequestPool() { stop(); }

  // Jobs still queued are dropped (their tasks hear so), the jobs running waited for; later jobs
  // are refused. The tasks' executors must still exist: the runtime stops its pool before it
  // goes. A job's work may hold the last reference to the pool: the thread that lets it go there
  // is not waited for, and ends once its job has.
  void stop();

  // Runs `work` on a thread of the pool; the calling task resumes on its own executor.
  template <typename F>
  boost::asio::awaitable<PoolResult<std::invoke_result_t<F &>>> run(F work, RequestGone gone = {},
                                                                    Whose whose = Whose::Stranger);

  // A stranger's work no one awaits, which must not throw; false when its queue has no room.
  bool post(std::move_only_function<void()> job);

private:
  enum class State { Queued, Running, Dropped };
  enum class Outcome { Ran, Refused, Dropped };

  // A job in the queue.
  class Job {
  public:
    virtual ~Job() = default;
    virtual void run() = 0;
    // Gives the job up unrun when no one waits for it any more, or `always`; its task hears so.
    // Whether it was given up.
    virtual bool drop(bool always) = 0;
  };
  // What a job leaves for its task: the value its work returned, or the exception it threw.
  template <typename Value> struct Output {
    std::optional<Value> value;
    std::exception_ptr thrown;
  };
  class Posted;
  template <typename Handler, typename F, typename Value> class Awaited;

  // One awaited job, shared by its entry in the queue and its task's cancellation.
  template <typename Handler> struct Pending {
    Pending(Handler h, boost::asio::any_io_executor w) : handler(std::move(h)), work(std::move(w)) {}
    Handler handler;
    // Keeps the task's executor running while the job waits or runs.
    boost::asio::any_io_executor work;
    boost::asio::cancellation_slot slot;
    std::atomic<State> state{State::Queued};
    bool take(State to) {
      auto queued = State::Queued;
      return state.compare_exchange_strong(queued, to);
    }
    // On the task's executor, where its cancellation is emitted: the slot is cleared there. Posted
    // through an untracked copy: `work` keeps the executor running until the handler has run, and
    // once it has, the task's context may go before this thread has returned from the post.
    static void complete(const std::shared_ptr<Pending> &self, Outcome outcome) {
      auto executor = boost::asio::prefer(self->work, boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(executor, [self, outcome] {
        self->slot.clear();
        auto handler = std::move(self->handler);
        self->work = {};
        std::move(handler)(outcome);
      });
    }
  };

  static constexpr std::size_t CLASSES = 3;
  using Jobs = std::deque<std::unique_ptr<Job>>;

  // What the threads share; each keeps it alive, so that a thread outliving the pool can end.
  struct Queue {
    Queue(std::size_t bound, std::size_t stranger_threads) : limit(bound), strangers_at_most(stranger_threads) {}
    const std::size_t limit;
    // Threads that may run strangers' jobs at once.
    const std::size_t strangers_at_most;
    std::mutex mutex;
    std::condition_variable wake;
    // One queue per class, by `Whose`.
    std::array<Jobs, CLASSES> jobs;
    std::size_t strangers_running = 0;
    bool stopping = false;
    // The next job a thread may take, by precedence; none when there is none it may take.
    std::optional<std::pair<std::unique_ptr<Job>, Whose>> next_job();
  };

  bool enqueue(std::unique_ptr<Job> job, Whose whose);
  static void serve(const std::shared_ptr<Queue> &queue);

  const std::shared_ptr<Queue> queue_;
  std::vector<std::thread> threads_;
};

template <typename Handler, typename F, typename Value> class RequestPool::Awaited final : public Job {
public:
  Awaited(std::shared_ptr<Pending<Handler>> pending, F work, RequestGone gone, Output<Value> &out)
      : pending_(std::move(pending)), work_(std::move(work)), gone_(std::move(gone)), out_(out) {}

  void run() override {
    if (drop(false) || !pending_->take(State::Running)) {
      return;
    }
    // Filled on the pool's thread before the task resumes; its frame lives until then.
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F &>>) {
        work_();
        out_.value.emplace();
      } else {
        out_.value.emplace(work_());
      }
    } catch (...) {
      out_.thrown = std::current_exception();
    }
    Pending<Handler>::complete(pending_, Outcome::Ran);
  }

  bool drop(bool always) override {
    if (!always && pending_->state.load() == State::Queued && !(gone_ && gone_->load())) {
      return false;
    }
    if (pending_->take(State::Dropped)) {
      Pending<Handler>::complete(pending_, Outcome::Dropped);
    }
    return true;
  }

private:
  std::shared_ptr<Pending<Handler>> pending_;
  F work_;
  RequestGone gone_;
  Output<Value> &out_;
};

template <typename F>
boost::asio::awaitable<PoolResult<std::invoke_result_t<F &>>> RequestPool::run(F work, RequestGone gone, Whose whose) {
  using Result = std::invoke_result_t<F &>;
  using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  Output<Value> out;
  auto initiate = [this, &work, &gone, &out, whose](auto handler) {
    using Handler = decltype(handler);
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto tracked =
        boost::asio::prefer(boost::asio::any_io_executor(executor), boost::asio::execution::outstanding_work.tracked);
    auto pending = std::make_shared<Pending<Handler>>(std::move(handler), std::move(tracked));
    if (slot.is_connected()) {
      pending->slot = slot;
      slot.assign([weak = std::weak_ptr<Pending<Handler>>(pending)](boost::asio::cancellation_type) {
        if (auto self = weak.lock(); self && self->take(State::Dropped)) {
          Pending<Handler>::complete(self, Outcome::Dropped);
        }
      });
    }
    auto job = std::make_unique<Awaited<Handler, F, Value>>(pending, std::move(work), std::move(gone), out);
    if (!enqueue(std::move(job), whose) && pending->take(State::Dropped)) {
      Pending<Handler>::complete(pending, Outcome::Refused);
    }
  };
  const auto outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
      initiate, boost::asio::use_awaitable);
  switch (outcome) {
  case Outcome::Refused: co_return std::unexpected(REFUSED);
  case Outcome::Dropped: co_return std::unexpected(DROPPED);
  case Outcome::Ran: break;
  }
  if (out.thrown) {
    std::rethrow_exception(out.thrown);
  }
  if constexpr (std::is_void_v<Result>) {
    co_return PoolResult<void>();
  } else {
    co_return std::move(*out.value);
  }
}

} // namespace platform
