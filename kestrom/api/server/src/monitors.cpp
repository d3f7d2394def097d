/*
 * Two tasks over the miner data: one updates the RPM of fans 1 to 4 in turn and then sends true on
 * `done`; the other pushes one hashrate history entry.
 */
#include "kestrom/api/monitors.hpp"

#include "fans/fans.hpp"
#include "miner_utils/data/hashrate.hpp"

namespace kestrom::api {

namespace asio = boost::asio;

asio::awaitable<Outcome> fan_rpm_monitor(std::shared_ptr<miner_utils::data::MinerData> data, Done done,
                                         std::chrono::milliseconds limit) {
  for (unsigned fan = 1; fan <= 4; ++fan) {
    auto fans = co_await data->fans.read();
    // When the read yields nothing, that fan is skipped.
    if (*fans) {
      co_await fans::update_fan_rpm(**fans, fan, limit);
    }
  }
  (void)co_await done.send(true);
  co_return Outcome{};
}

asio::awaitable<Outcome> hashrate_history_task(std::shared_ptr<miner_utils::data::MinerData> data) {
  co_await miner_utils::data::push_hashrate_history(*data);
  co_return Outcome{};
}

} // namespace kestrom::api
