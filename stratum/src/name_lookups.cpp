/*
 * Shares one running lookup among all callers that ask for the same host and port. resolve files a
 * one-slot sender under "host:port", and the caller that finds that list empty spawns look_up;
 * every caller then waits on its own receiver. look_up answers every sender filed under the key
 * and erases the key under the mutex, so a call that comes after that starts a fresh lookup.
 */
#include "name_lookups.hpp"

#include <exception>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "common/spawn.hpp"

namespace stratum::detail {

namespace asio = boost::asio;

asio::awaitable<NameLookups::Result> NameLookups::resolve(std::string host, std::uint16_t port) {
  auto [tx, rx] = common::channel<Result>(1);
  std::string key = fmt::format("{}:{}", host, port);
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto &waiting = running_[key];
    first = waiting.empty();
    waiting.push_back(std::move(tx));
  }
  if (first) {
    const auto ex = co_await asio::this_coro::executor;
    // shared_from_this keeps the object alive for the spawned task, which may outlive this caller.
    common::spawn(ex, {"stratum", "name lookup"}, look_up(shared_from_this(), std::move(key), std::move(host), port));
  }
  auto got = co_await rx.recv();
  // A channel closed without a value reads as an aborted operation.
  if (!got) {
    co_return std::unexpected(asio::error::operation_aborted);
  }
  co_return std::move(*got);
}

asio::awaitable<void> NameLookups::look_up(std::shared_ptr<NameLookups> self, std::string key, std::string host,
                                           std::uint16_t port) {
  Result result = std::unexpected(asio::error::operation_aborted);
  try {
    result = co_await self->resolver_->resolve(std::move(host), port);
  } catch (const std::exception &) {
    // Its waiters are answered all the same: a lookup left unanswered would hold its name forever.
  }
  std::vector<common::Sender<Result>> waiting;
  {
    std::lock_guard lock(self->mutex_);
    waiting = std::move(self->running_[key]);
    self->running_.erase(key);
  }
  // A waiter that gave up has dropped its end.
  for (auto &tx : waiting) {
    (void)tx.try_send(result);
  }
}

} // namespace stratum::detail
