#pragma once
// Lookups of pool names, one per name at a time: a connect or probe of a name whose lookup is
// still running waits for that lookup instead of starting another. Each lookup runs as a task of
// its own, so a caller that gives up on it (the connect limit) stops nothing, and the lookups of
// other names never wait behind it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "stratum/stream.hpp"

namespace stratum::detail {

class NameLookups : public std::enable_shared_from_this<NameLookups> {
public:
  using Result = std::expected<Endpoints, boost::system::error_code>;

  explicit NameLookups(std::shared_ptr<Resolver> resolver) : resolver_(std::move(resolver)) {}

  [[nodiscard]] boost::asio::awaitable<Result> resolve(std::string host, std::uint16_t port);

private:
  [[nodiscard]] static boost::asio::awaitable<void> look_up(std::shared_ptr<NameLookups> self, std::string key,
                                                            std::string host, std::uint16_t port);

  std::shared_ptr<Resolver> resolver_;
  std::mutex mutex_;
  // The callers waiting for each lookup in progress, by "host:port".
  std::map<std::string, std::vector<common::Sender<Result>>> running_;
};

} // namespace stratum::detail
