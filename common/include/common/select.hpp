#pragma once
// Waiting for the first of several channels and timers. Each branch carries a name, and the
// result is read by that name, so the order of the arguments never decides which handler runs.
//
//   enum class Wake { Command, Idle };
//   auto got = co_await common::select(common::on<Wake::Command>(common::recv(commands)),
//                                      common::on<Wake::Idle>(common::after(1s)));
//   switch (got.name()) {
//   case Wake::Command: ... got.get<Wake::Command>() ...; break;
//   case Wake::Idle: ...; break;
//   }
//
// select() waits until a branch is ready, then takes from exactly one branch: the first ready one
// in argument order. select_fair() starts from a randomly chosen branch and goes round, so one
// busy source cannot starve the others. Branches that lose take nothing, so a message never goes
// missing when a timer or another channel wins. Branches:
//   recv(rx)      value std::expected<T, RecvError>: a message, or Closed once rx is drained and
//                 every sender is gone
//   timer(t)      value Elapsed: t's expiry has passed (a wait cancelled because another task
//                 moved the expiry is simply resumed)
//   after(d)      value Elapsed: d has passed since select() began
// recv_within(rx, d) is the common case of a message against a time limit.
// The coroutine runs on its own executor. A cancelled select() throws
// boost::system::system_error (operation_aborted) and has taken nothing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "common/channel.hpp"
#include "common/clock.hpp"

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

[[nodiscard]] inline bool expired(const Timer &timer) { return timer.expiry() <= Clock::now(); }

class TimerBranch {
public:
  using value_type = Elapsed;

  explicit TimerBranch(Timer &timer) : timer_(&timer) {}

  void arm(const boost::asio::any_io_executor &) {}

  std::optional<Elapsed> try_take() const {
    return expired(*timer_) ? std::optional<Elapsed>(Elapsed{}) : std::nullopt;
  }

  template <typename Token> auto wait(Token &&token) { return timer_->async_wait(std::forward<Token>(token)); }

private:
  Timer *timer_;
};

class AfterBranch {
public:
  using value_type = Elapsed;

  explicit AfterBranch(Timer::duration delay) : delay_(delay) {}

  // The deadline is fixed when select() begins, not each time it goes back to waiting.
  void arm(const boost::asio::any_io_executor &ex) { timer_.emplace(ex, delay_); }

  std::optional<Elapsed> try_take() const {
    return expired(*timer_) ? std::optional<Elapsed>(Elapsed{}) : std::nullopt;
  }

  template <typename Token> auto wait(Token &&token) { return timer_->async_wait(std::forward<Token>(token)); }

private:
  Timer::duration delay_;
  std::optional<Timer> timer_;
};

// A branch with its name: `Name` is an enumerator of the caller's own enum.
template <auto Name, typename Branch> class NamedBranch {
public:
  using value_type = typename Branch::value_type;
  static constexpr auto name = Name;

  explicit NamedBranch(Branch branch) : branch_(std::move(branch)) {}

  void arm(const boost::asio::any_io_executor &ex) { branch_.arm(ex); }
  std::optional<value_type> try_take() { return branch_.try_take(); }
  template <typename Token> auto wait(Token &&token) { return branch_.wait(std::forward<Token>(token)); }

private:
  Branch branch_;
};

template <typename Branch> struct IsNamed : std::false_type {};
template <auto Name, typename Branch> struct IsNamed<NamedBranch<Name, Branch>> : std::true_type {};

template <typename Branch> using NameOf = std::remove_cv_t<decltype(Branch::name)>;

template <auto... Names> constexpr bool distinct() {
  constexpr std::common_type_t<decltype(Names)...> names[] = {Names...};
  for (std::size_t i = 0; i < sizeof...(Names); ++i) {
    for (std::size_t j = i + 1; j < sizeof...(Names); ++j) {
      if (names[i] == names[j]) {
        return false;
      }
    }
  }
  return true;
}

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

// g++ 12 at -O2: a won receive of a message type without data (expected<Empty, RecvError>) moved
// into the result copies the whole storage, of which only the error alternative ever wrote bytes,
// and is reported as "may be used uninitialized". A false positive, silenced for these functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <std::size_t I, typename Variant, typename Branch>
bool take_as(Branch &branch, std::size_t start, std::size_t round, std::optional<Variant> &result) {
  constexpr std::size_t count = std::variant_size_v<Variant>;
  if ((I + count - start) % count != round) {
    return false;
  }
  if (auto value = branch.try_take()) {
    result.emplace(std::in_place_index<I>, std::move(*value));
    return true;
  }
  return false;
}

// Tries the branches from `start` on, round the circle; the first ready one is taken.
template <typename Variant, typename... Branches, std::size_t... I>
std::optional<Variant> take_first(std::size_t start, std::index_sequence<I...>, Branches &...branches) {
  std::optional<Variant> result;
  for (std::size_t round = 0; round < sizeof...(Branches) && !result; ++round) {
    (void)(take_as<I>(branches, start, round, result) || ...);
  }
  return result;
}

inline std::size_t random_start(std::size_t count) {
  thread_local std::minstd_rand engine(std::random_device{}());
  return engine() % count;
}

} // namespace detail

template <typename T> [[nodiscard]] detail::RecvBranch<T> recv(Receiver<T> &rx) { return detail::RecvBranch<T>(rx); }

[[nodiscard]] inline detail::TimerBranch timer(Timer &timer) { return detail::TimerBranch(timer); }

[[nodiscard]] inline detail::AfterBranch after(Timer::duration delay) { return detail::AfterBranch(delay); }

// What select() took: the name of the branch that won, and its value.
template <typename... Branches> class Selected {
public:
  using Name = detail::NameOf<std::tuple_element_t<0, std::tuple<Branches...>>>;
  using Variant = std::variant<typename Branches::value_type...>;

  explicit Selected(Variant value) : value_(std::move(value)) {}

  [[nodiscard]] Name name() const { return names_[value_.index()]; }
  template <Name N> [[nodiscard]] bool is() const { return name() == N; }

  // The value of branch `N`; it must be the one that won.
  template <Name N> [[nodiscard]] auto &get() { return std::get<place<N>>(value_); }
  template <Name N> [[nodiscard]] const auto &get() const { return std::get<place<N>>(value_); }

private:
  static constexpr Name names_[] = {Branches::name...};

  // Where branch `N` sits. A variable rather than a function: clang does not take a call of a
  // static member function as a constant inside the class's own templates.
  template <Name N>
  static constexpr std::size_t place = [] {
    constexpr Name names[] = {Branches::name...};
    for (std::size_t i = 0; i < sizeof...(Branches); ++i) {
      if (names[i] == N) {
        return i;
      }
    }
    throw "no branch has this name";
  }();

  Variant value_;
};

template <auto Name, typename Branch> [[nodiscard]] detail::NamedBranch<Name, Branch> on(Branch branch) {
  return detail::NamedBranch<Name, Branch>(std::move(branch));
}

namespace detail {

template <typename... Branches>
boost::asio::awaitable<Selected<Branches...>> select_from(bool fair, Branches... branches) {
  static_assert(sizeof...(Branches) > 0, "select() needs a branch");
  static_assert((IsNamed<Branches>::value && ...), "name every branch with common::on<Name>(branch)");
  static_assert((std::is_same_v<NameOf<Branches>, typename Selected<Branches...>::Name> && ...),
                "every branch's name comes from the same enum");
  static_assert(distinct<Branches::name...>(), "two branches have the same name");
  using Variant = typename Selected<Branches...>::Variant;

  const auto ex = co_await boost::asio::this_coro::executor;
  (branches.arm(ex), ...);
  const std::size_t start = fair ? random_start(sizeof...(Branches)) : 0;
  std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
  for (;;) {
    if (auto ready = take_first<Variant>(start, std::index_sequence_for<Branches...>{}, branches...)) {
      co_return Selected<Branches...>(std::move(*ready));
    }
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    if (!strand) {
      strand.emplace(boost::asio::make_strand(ex));
    }
    co_await async_wait_first(*strand, boost::asio::use_awaitable,
                              branches.wait(boost::asio::bind_executor(*strand, boost::asio::deferred))...);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

} // namespace detail

// The first ready branch in argument order.
template <typename... Branches> boost::asio::awaitable<Selected<Branches...>> select(Branches... branches) {
  return detail::select_from(false, std::move(branches)...);
}

// The first ready branch, counted from a random one each time.
template <typename... Branches> boost::asio::awaitable<Selected<Branches...>> select_fair(Branches... branches) {
  return detail::select_from(true, std::move(branches)...);
}

// The next message of `rx` (or Closed), or none when `limit` passed first.
enum class Within { Message, TimedOut };

template <typename T>
boost::asio::awaitable<std::optional<std::expected<T, RecvError>>> recv_within(Receiver<T> &rx, Timer::duration limit) {
  auto got = co_await select(on<Within::Message>(recv(rx)), on<Within::TimedOut>(after(limit)));
  if (got.template is<Within::TimedOut>()) {
    co_return std::nullopt;
  }
  co_return std::move(got.template get<Within::Message>());
}

} // namespace common
