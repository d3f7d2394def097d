#pragma once
// Multi-producer, single-consumer channels between tasks.
//
// `channel<T>(capacity)` is bounded: send() waits for room. `unbounded_channel<T>()` never waits to
// send. Senders are copyable, each copy counting as one sender; once every sender is gone, the
// receiver still takes what is queued and then sees the channel closed. Dropping the receiver closes
// the channel for senders and destroys the queued messages (so reply senders carried inside them
// are released). Any end may be used from any thread: try_send() also from plain threads, the
// waits from coroutines on any executor. A moved-from end may only be assigned to or destroyed.
//
// A coroutine cancelled while it waits in send() or recv() resumes with boost::system::system_error
// (operation_aborted), as Asio operations do; nothing was sent or taken. One still waiting when its
// execution context goes is destroyed with it.

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/channel_error.hpp"
#include "common/detail/waiters.hpp"

namespace common {

template <typename T> class Sender;
template <typename T> class Receiver;

namespace detail {

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

// The part of a channel that does not depend on the message type. `mutex_` guards the counters,
// the waits and the derived class's queue.
class ChannelCore : public Waitable {
public:
  explicit ChannelCore(std::size_t capacity) : capacity_(capacity) {}

  // Completes once a message is queued or every sender is gone; takes nothing.
  void wait_readable(Wait wait);
  // Completes once a bounded channel has room or the receiver is gone; puts nothing.
  void wait_writable(Wait wait);

  void add_sender();
  void remove_sender();
  [[nodiscard]] bool receiver_gone();

protected:
  // Wake every waiting receiver or sender; both release `lock` first.
  void wake_readers(std::unique_lock<std::mutex> &lock);
  void wake_writers(std::unique_lock<std::mutex> &lock);
  // Messages queued; called with `mutex_` held.
  [[nodiscard]] virtual std::size_t queued() const = 0;

  std::mutex mutex_;
  const std::size_t capacity_; // 0: unbounded
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;

private:
  bool leave(std::uint64_t id, Waiters &left, Waiters &granted) override;
  [[nodiscard]] bool readable() const { return queued() > 0 || senders_ == 0 || !receiver_alive_; }
  [[nodiscard]] bool writable() const { return capacity_ == 0 || queued() < capacity_ || !receiver_alive_; }

  Waiters readers_;
  Waiters writers_;
};

template <typename T> class ChannelState final : public ChannelCore {
public:
  using ChannelCore::ChannelCore;

  // Queues `value` (moving from it) unless the channel is full or closed.
  std::expected<void, TrySendError> try_push(T &value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) {
      return std::unexpected(TrySendError::Closed);
    }
    if (capacity_ != 0 && queue_.size() >= capacity_) {
      return std::unexpected(TrySendError::Full);
    }
    queue_.push_back(std::move(value));
    wake_readers(lock);
    return {};
  }

  std::expected<T, TryRecvError> try_pop() {
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      return std::unexpected(senders_ == 0 || !receiver_alive_ ? TryRecvError::Disconnected : TryRecvError::Empty);
    }
    std::expected<T, TryRecvError> value(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ != 0) {
      wake_writers(lock);
    }
    return value;
  }

  [[nodiscard]] std::size_t size() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

  void drop_receiver() {
    std::deque<T> dropped; // destroyed after the lock is released: messages may hold other channel ends
    std::unique_lock lock(mutex_);
    receiver_alive_ = false;
    dropped.swap(queue_);
    wake_writers(lock);
    lock.lock();
    wake_readers(lock);
  }

private:
  [[nodiscard]] std::size_t queued() const override { return queue_.size(); }

  std::deque<T> queue_;
};

} // namespace detail

template <typename T> class Sender {
public:
  Sender(const Sender &other) : state_(other.state_) {
    if (state_) {
      state_->add_sender();
    }
  }
  Sender(Sender &&other) noexcept = default;
  Sender &operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) {
      state_->remove_sender();
    }
  }

  // Waits for room on a bounded channel; fails once the receiver is gone.
  boost::asio::awaitable<std::expected<void, SendError>> send(T value) {
    for (;;) {
      auto pushed = state_->try_push(value);
      if (pushed) {
        co_return std::expected<void, SendError>();
      }
      if (pushed.error() == TrySendError::Closed) {
        co_return std::unexpected(SendError::Closed);
      }
      co_await detail::async_wait(std::shared_ptr<detail::ChannelCore>(state_), &detail::ChannelCore::wait_writable,
                                  boost::asio::use_awaitable);
    }
  }

  // Never waits; on failure `value` is dropped.
  std::expected<void, TrySendError> try_send(T value) { return state_->try_push(value); }

  // True once the receiver is gone.
  [[nodiscard]] bool is_closed() const { return state_->receiver_gone(); }

private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T> class Receiver {
public:
  Receiver(Receiver &&other) noexcept = default;
  Receiver &operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) {
      state_->drop_receiver();
    }
  }

  // The next message; RecvError::Closed once nothing is queued and every sender is gone.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    for (;;) {
      auto got = state_->try_pop();
      if (got) {
        co_return std::move(*got);
      }
      if (got.error() == TryRecvError::Disconnected) {
        co_return std::unexpected(RecvError::Closed);
      }
      co_await async_wait(boost::asio::use_awaitable);
    }
  }

  std::expected<T, TryRecvError> try_recv() { return state_->try_pop(); }

  // Closes the channel for good, as dropping the receiver does: queued messages are destroyed,
  // waiting and later senders fail, and receiving reports the channel closed.
  void close() { state_->drop_receiver(); }

  // Messages queued now.
  [[nodiscard]] std::size_t size() const { return state_->size(); }

  // Waits until try_recv() would not fail with Empty: a message is queued or every sender is gone.
  // Takes nothing, so a wait that is cancelled, or that completes but is then ignored, loses
  // nothing. Supports per-operation cancellation. Completion: void(boost::system::error_code).
  template <typename Token> auto async_wait(Token &&token) {
    return detail::async_wait(std::shared_ptr<detail::ChannelCore>(state_), &detail::ChannelCore::wait_readable,
                              std::forward<Token>(token));
  }

private:
  friend std::pair<Sender<T>, Receiver<T>> detail::make_channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> detail::make_channel(std::size_t capacity) {
  auto state = std::make_shared<ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` (at least 1) messages.
template <typename T> std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  assert(capacity > 0);
  return detail::make_channel<T>(std::max<std::size_t>(capacity, 1));
}

template <typename T> std::pair<Sender<T>, Receiver<T>> unbounded_channel() { return detail::make_channel<T>(0); }

} // namespace common
