/*
 * Spaces out answers to failed checks per peer address: each reservation falls FAILED_CHECK_DELAY
 * after the later of now and that peer's last reservation.
 */
#include "kestrom/api/failed_check_delay.hpp"

#include <algorithm>

namespace kestrom::api {

common::Clock::time_point FailedCheckDelay::reserve(const boost::asio::ip::address &peer) {
  const auto now = common::Clock::now();
  std::lock_guard lock(mutex_);
  std::erase_if(answers_, [now](const auto &entry) { return entry.second <= now; });
  auto &answer = answers_[peer];
  // Example with delay d: three calls at the same instant return now+d, now+2d and now+3d; a call
  // after all of them have passed returns now+d again.
  answer = std::max(answer, now) + FAILED_CHECK_DELAY;
  return answer;
}

} // namespace kestrom::api
