/*
 * Records one temperature reading into the board's stats in the shared store, and warns about
 * failed reads at a throttled rate.
 */
#include "kestrom/hashboard/serial/sensor_failures.hpp"

#include "common/clock.hpp"
#include "common/log.hpp"

namespace kestrom::hashboard::serial {

boost::asio::awaitable<void> record_temperature(miner_utils::data::MinerData &data, std::uint32_t index,
                                                std::size_t position, std::expected<float, std::string> reading,
                                                std::string_view board, std::string_view sensor) {
  // Starts at 1, so a failure that cannot be stored (unknown board or position) still counts as a
  // first failure and is logged.
  std::uint32_t failures = 1;
  {
    auto slots = co_await data.boards.write();
    if (index < slots->size() && (*slots)[index]) {
      auto &stats = *(*slots)[index];
      // All three per-position arrays are bounds-checked separately. A position outside any of
      // them leaves the stats untouched.
      if (position < stats.temps.size() && position < stats.temp_read_at.size() &&
          position < stats.temp_failures.size()) {
        if (reading) {
          stats.temps[position] = *reading;
          stats.temp_read_at[position] = common::Clock::now();
          stats.temp_failures[position] = 0;
        } else {
          failures = ++stats.temp_failures[position];
        }
      }
    }
  }
  // The board lock has been released by this point. A warning goes out on the first failure and
  // then once every WARN_EVERY failures; if WARN_EVERY were 10, that is on failures 1, 11 and 21.
  if (!reading && failures % WARN_EVERY == 1) {
    common::logger(board)->warn("read temp sensor {} -> {} ({} failed reads in a row)", sensor, reading.error(),
                                failures);
  }
}

} // namespace kestrom::hashboard::serial
