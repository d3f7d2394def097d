/*
 * Answers host lookups for tests without any DNS. A name given to answer resolves at once to its
 * addresses at the requested port. Any other name waits for silence_ and then fails with
 * host_not_found_try_again. For each name the resolver counts the lookups started and the most
 * unanswered lookups waiting at the same time; both counts are read under mutex_.
 */
#include "sim/pool/resolver.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"

namespace sim::pool {

namespace asio = boost::asio;

void StandInResolver::answer(const std::string &name, std::vector<asio::ip::address> addresses) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier list; an empty list makes lookups succeed with no endpoints.
  table_[name] = std::move(addresses);
}

asio::awaitable<std::expected<stratum::Endpoints, boost::system::error_code>>
StandInResolver::resolve(std::string host, std::uint16_t port) {
  {
    std::lock_guard lock(mutex_);
    Counts &counts = counts_[host];
    // Every lookup is counted, answered or not.
    ++counts.started;
    const auto known = table_.find(host);
    if (known != table_.end()) {
      stratum::Endpoints endpoints;
      for (const auto &address : known->second) {
        endpoints.emplace_back(address, port);
      }
      co_return endpoints;
    }
    // Only unanswered lookups count as running; most keeps the highest number running at once.
    counts.most = std::max(counts.most, ++counts.running);
  }
  common::Timer wait(co_await asio::this_coro::executor, silence_);
  (void)co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(mutex_);
    --counts_[host].running;
  }
  co_return std::unexpected(asio::error::host_not_found_try_again);
}

std::size_t StandInResolver::lookups(const std::string &name) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(name);
  // A name never looked up reports 0.
  return found == counts_.end() ? 0 : found->second.started;
}

std::size_t StandInResolver::most_at_once(const std::string &name) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(name);
  return found == counts_.end() ? 0 : found->second.most;
}

} // namespace sim::pool
