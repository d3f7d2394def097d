#pragma once
// Tasks of a run that its owner collects as they finish and can stop together: the ramp of each
// board in a clock change, the tuning and check tasks of the mining loop.
//
//   TaskSet<Outcome> tasks;
//   tasks.spawn(executor, check());                  // runs on a strand of its own
//   ... common::select(common::on<Wake::Done>(common::recv(tasks.finished())), ...) ...
//   tasks.take(done);                                // done.end: Ok (with the value), Panicked, Cancelled
//   tasks.cancel_all(); co_await tasks.drain(limit); // at the owner's end
//
// A task that throws ends Panicked; one that ends with operation_aborted (it was cancelled, or
// its runtime dropped it) ends Cancelled. Cancelling reaches the operation a task awaits; the
// task then ends at once (every later wait of it throws too).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/co_spawn.hpp"
#include "common/select.hpp"
#include "kestrom/controller/join_handle.hpp"

namespace kestrom::controller {

template <typename T> class TaskSet {
public:
  struct Finished {
    std::uint64_t id = 0;
    TaskEnd end = TaskEnd::Ok;
    std::optional<T> value; // with Ok only
    std::string thrown;     // with Panicked: what the task threw
  };

  TaskSet() {
    auto [tx, rx] = common::unbounded_channel<Finished>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  TaskSet(const TaskSet &) = delete;
  TaskSet &operator=(const TaskSet &) = delete;
  // Tasks still running go on; cancel and drain first to stop them.
  ~TaskSet() = default;

  // The task's id, unique in the set.
  std::uint64_t spawn(const boost::asio::any_io_executor &executor, boost::asio::awaitable<T> task) {
    const std::uint64_t id = next_id_++;
    Entry entry{boost::asio::make_strand(executor), std::make_shared<boost::asio::cancellation_signal>()};
    // The handler keeps the signal alive as long as the task may use its slot, even past the set.
    auto done = [tx = *tx_, id, signal = entry.signal](std::exception_ptr thrown, T value) mutable {
      Finished finished{id, task_end_of(thrown), std::nullopt, thrown_text(thrown)};
      if (!thrown) {
        finished.value.emplace(std::move(value));
      }
      (void)tx.try_send(std::move(finished));
    };
    auto slot = entry.signal->slot();
    common::co_spawn(entry.strand, std::move(task), boost::asio::bind_cancellation_slot(slot, std::move(done)));
    running_.emplace(id, std::move(entry));
    return id;
  }

  // Tasks spawned and not yet taken.
  [[nodiscard]] std::size_t size() const { return running_.size(); }
  [[nodiscard]] bool empty() const { return running_.empty(); }

  // Where finished tasks arrive; never closed while the set lives.
  [[nodiscard]] common::Receiver<Finished> &finished() { return *rx_; }

  // Forgets a finished task.
  void take(const Finished &done) { running_.erase(done.id); }

  // The next task to finish, taken.
  boost::asio::awaitable<Finished> next() {
    auto got = co_await rx_->recv();
    take(*got);
    co_return std::move(*got);
  }

  // Asks every running task to stop.
  void cancel_all() {
    for (auto &[id, entry] : running_) {
      boost::asio::dispatch(entry.strand,
                            [signal = entry.signal] { signal->emit(boost::asio::cancellation_type::terminal); });
    }
  }

  // Takes finished tasks until none runs or `limit` has passed; the number still running.
  boost::asio::awaitable<std::size_t> drain(std::chrono::milliseconds limit) {
    common::Timer deadline(co_await boost::asio::this_coro::executor, limit);
    while (!running_.empty()) {
      auto got = co_await common::select(common::on<Drain::Finished>(common::recv(*rx_)),
                                         common::on<Drain::Deadline>(common::timer(deadline)));
      if (got.template is<Drain::Deadline>()) {
        break;
      }
      take(*got.template get<Drain::Finished>());
    }
    co_return running_.size();
  }

private:
  enum class Drain { Finished, Deadline };

  struct Entry {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> running_;
  std::optional<common::Sender<Finished>> tx_;
  std::optional<common::Receiver<Finished>> rx_;
};

} // namespace kestrom::controller
