#pragma once
// A failed password check of a peer other than 127.0.0.1 is answered no sooner than a second
// after the request, and a second after that peer's previous failed answer: guessing is held to
// one password a second per address, however many connections it opens. The wait is a timer,
// so it holds no worker thread, no lock and no other peer.

#include <chrono>
#include <map>
#include <mutex>

#include <boost/asio/ip/address.hpp>

#include "common/clock.hpp"

namespace kestrom::api {

inline constexpr std::chrono::seconds FAILED_CHECK_DELAY{1};

class FailedCheckDelay {
public:
  // When a failure of `peer` seen now may be answered; that instant is taken for it.
  [[nodiscard]] common::Clock::time_point reserve(const boost::asio::ip::address &peer);

private:
  std::mutex mutex_;
  // The latest answer time given to each peer; only instants still to come are kept.
  std::map<boost::asio::ip::address, common::Clock::time_point> answers_;
};

} // namespace kestrom::api
