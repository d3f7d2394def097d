#pragma once
// Waiting for the first of several channels and timers.
//
//   auto got = co_await common::select(common::recv(commands), common::after(1s));
//   switch (got.index()) { case 0: ... std::get<0>(got) ...; case 1: ... }
//
// select() waits until a branch is ready, then takes from exactly one branch: the first ready one
// in argument order. Branches that lose take nothing, so a message never goes missing when a
// timer or another channel wins. Branches:
//   recv(rx)      value std::expected<T, RecvError>: a message, or Closed once rx is drained and
//                 every sender is gone
//   timer(t)      value Elapsed: t's expiry has passed (a wait cancelled because another task
//                 moved the expiry is simply resumed)
//   after(d)      value Elapsed: d has passed since select() began
// The coroutine runs on its own executor. A cancelled select() throws
// boost::system::system_error (operation_aborted) and has taken nothing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/channel.hpp"

namespace common {

// The value of a timer branch that won.
struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

namespace detail {

// A branch: `value_type`, arm() once at the start, try_take() without waiting, and wait(token),
// an operation that completes when the branch may have become ready and takes nothing.

template <typename T> class RecvBranch {
public:
  using value_type = std::expected<T, RecvError>;

  explicit RecvBranch(Receiver<T> &rx) : rx_(&rx) {}

  void arm(const boost::asio::any_io_executor &) {}

  std::optional<value_type> try_take() {
    auto got = rx_->try_recv();
    if (got) {
      return value_type(std::move(*got));
    }
    if (got.error() == TryRecvError::Disconnected) {
      return value_type(std::unexpected(RecvError::Closed));
    }
    return std::nullopt;
  }

  template <typename Token> auto wait(Token &&token) { return rx_->async_wait(std::forward<Token>(token)); }

private:
  Receiver<T> *rx_;
};

[[nodiscard]] inline bool expired(const boost::asio::steady_timer &timer) {
  return timer.expiry() <= boost::asio::steady_timer::clock_type::now();
}

class TimerBranch {
public:
  using value_type = Elapsed;

  explicit TimerBranch(boost::asio::steady_timer &timer) : timer_(&timer) {}

  void arm(const boost::asio::any_io_executor &) {}

  std::optional<Elapsed> try_take() const {
    return expired(*timer_) ? std::optional<Elapsed>(Elapsed{}) : std::nullopt;
  }

  template <typename Token> auto wait(Token &&token) { return timer_->async_wait(std::forward<Token>(token)); }

private:
  boost::asio::steady_timer *timer_;
};

class AfterBranch {
public:
  using value_type = Elapsed;

  explicit AfterBranch(boost::asio::steady_timer::duration delay) : delay_(delay) {}

  // The deadline is fixed when select() begins, not each time it goes back to waiting.
  void arm(const boost::asio::any_io_executor &ex) { timer_.emplace(ex, delay_); }

  std::optional<Elapsed> try_take() const {
    return expired(*timer_) ? std::optional<Elapsed>(Elapsed{}) : std::nullopt;
  }

  template <typename Token> auto wait(Token &&token) { return timer_->async_wait(std::forward<Token>(token)); }

private:
  boost::asio::steady_timer::duration delay_;
  std::optional<boost::asio::steady_timer> timer_;
};

// Carries a cancellation of the whole wait into the strand where the group runs.
template <typename Strand> struct ForwardCancellation {
  Strand strand;
  std::shared_ptr<boost::asio::cancellation_signal> inner;

  void operator()(boost::asio::cancellation_type_t type) const {
    boost::asio::dispatch(strand, [inner = inner, type] { inner->emit(type); });
  }
};

// Waits until the first of `ops` completes and the others have been cancelled. Boost 1.81's
// parallel_group still touches its operations after starting them, which races with operations
// that complete at once on another thread of a multi-threaded executor. So the group is started
// inside `strand` and every operation completes through it: none can complete before the start
// is over, and a cancellation reaches the group through the same strand.
template <typename Strand, typename Token, typename... Ops>
auto async_wait_first(Strand strand, Token &&token, Ops... ops) {
  using Signature = typename boost::asio::experimental::parallel_group<Ops...>::signature;
  return boost::asio::async_initiate<Token, Signature>(
      [](auto handler, Strand strand, Ops... ops) {
        std::shared_ptr<boost::asio::cancellation_signal> inner;
        boost::asio::cancellation_slot inner_slot;
        auto outer = boost::asio::get_associated_cancellation_slot(handler);
        if (outer.is_connected()) {
          inner = std::make_shared<boost::asio::cancellation_signal>();
          inner_slot = inner->slot();
          outer.template emplace<ForwardCancellation<Strand>>(strand, inner);
        }
        boost::asio::dispatch(strand, [handler = boost::asio::bind_cancellation_slot(inner_slot, std::move(handler)),
                                       inner = std::move(inner), ... ops = std::move(ops)]() mutable {
          boost::asio::experimental::make_parallel_group(std::move(ops)...)
              .async_wait(boost::asio::experimental::wait_for_one(), std::move(handler));
        });
      },
      token, std::move(strand), std::move(ops)...);
}

template <std::size_t I, typename Result, typename Branch> std::optional<Result> take_as(Branch &branch) {
  if (auto value = branch.try_take()) {
    return Result(std::in_place_index<I>, std::move(*value));
  }
  return std::nullopt;
}

template <typename Result, typename... Branches, std::size_t... I>
std::optional<Result> take_first(std::index_sequence<I...>, Branches &...branches) {
  std::optional<Result> result;
  (void)((result = take_as<I, Result>(branches)).has_value() || ...);
  return result;
}

} // namespace detail

template <typename T> [[nodiscard]] detail::RecvBranch<T> recv(Receiver<T> &rx) { return detail::RecvBranch<T>(rx); }

[[nodiscard]] inline detail::TimerBranch timer(boost::asio::steady_timer &timer) { return detail::TimerBranch(timer); }

[[nodiscard]] inline detail::AfterBranch after(boost::asio::steady_timer::duration delay) {
  return detail::AfterBranch(delay);
}

template <typename... Branches>
boost::asio::awaitable<std::variant<typename Branches::value_type...>> select(Branches... branches) {
  static_assert(sizeof...(Branches) > 0, "select() needs a branch");
  using Result = std::variant<typename Branches::value_type...>;

  const auto ex = co_await boost::asio::this_coro::executor;
  (branches.arm(ex), ...);
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  for (;;) {
    if (auto ready = detail::take_first<Result>(std::index_sequence_for<Branches...>{}, branches...)) {
      co_return std::move(*ready);
    }
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (!strand) {
      strand.emplace(boost::asio::make_strand(ex));
    }
    co_await detail::async_wait_first(*strand, boost::asio::use_awaitable,
                                      branches.wait(boost::asio::bind_executor(*strand, boost::asio::deferred))...);
  }
}

} // namespace common
