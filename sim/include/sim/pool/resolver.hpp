#pragma once
// A name server stand-in for the pool client's tests: it never asks the host's. Names of its
// table answer at once with their (loopback) addresses, in the order given; any other name meets a
// server that does not
// answer: each lookup runs `silence` on the one clock, then fails as the system's does ("Host not
// found (non-authoritative), try again later"). It counts the lookups of each name and how many
// of them ran at once.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "stratum/stream.hpp"

namespace sim::pool {

class StandInResolver final : public stratum::Resolver {
public:
  explicit StandInResolver(std::chrono::milliseconds silence = std::chrono::seconds(10)) : silence_(silence) {}

  // `name` answers with `addresses` from now on.
  void answer(const std::string &name, std::vector<boost::asio::ip::address> addresses);

  boost::asio::awaitable<std::expected<stratum::Endpoints, boost::system::error_code>>
  resolve(std::string host, std::uint16_t port) override;

  // Lookups of `name` started so far, and the most that ran at the same time.
  [[nodiscard]] std::size_t lookups(const std::string &name) const;
  [[nodiscard]] std::size_t most_at_once(const std::string &name) const;

private:
  struct Counts {
    std::size_t started = 0;
    std::size_t running = 0;
    std::size_t most = 0;
  };

  const std::chrono::milliseconds silence_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<boost::asio::ip::address>> table_;
  std::map<std::string, Counts> counts_;
};

} // namespace sim::pool
