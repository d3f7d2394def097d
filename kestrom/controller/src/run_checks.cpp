/*
 * Runs checks during mining that end the run with a MinerError. check_shutdown_temp fails for the
 * first present board whose temperatures are stale or any of whose readings exceed hw_config's
 * shutdown_temp. check_new_work fails once more than NEW_WORK_LIMIT has passed since the last new
 * work.
 */
#include "kestrom/controller/run_checks.hpp"

#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "log.hpp"
#include "miner_utils/data/board_stats.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;

// The age counts from the last reading, or from the board's creation when there is none, truncated
// to whole seconds.
void report_stale(const miner_utils::data::BoardStats &board, miner_utils::data::Instant now) {
  const auto last = miner_utils::data::last_temp_read(board);
  const auto age =
      std::chrono::duration_cast<std::chrono::seconds>(miner_utils::data::elapsed(now, last.value_or(board.created)));
  if (last) {
    log->error("hb{} temperatures stale: last reading {} s ago", board.index, age.count());
  } else {
    log->error("hb{} temperatures stale: no reading in the {} s since it started", board.index, age.count());
  }
}

} // namespace

asio::awaitable<std::expected<void, MinerError>> check_shutdown_temp(std::shared_ptr<Controller> ctrl) {
  auto data = ctrl->data;
  // Keeps only the store and drops the controller reference before the first await.
  ctrl.reset();
  float limit = 0.0F;
  {
    auto hw = co_await data->hw_config.read();
    limit = hw->shutdown_temp;
  }
  const auto now = common::Clock::now();
  auto boards = co_await data->boards.write();
  for (const auto &board : *boards) {
    if (!board) {
      continue;
    }
    // No fresh reading means the board hashes blind: treat it as too hot rather than as cool.
    if (miner_utils::data::temps_stale(*board, now)) {
      report_stale(*board, now);
      co_return std::unexpected(MinerError::shutdown_temp_reached(static_cast<std::int32_t>(board->index)));
    }
    for (const float reading : board->temps) {
      // The comparison is strict, so a reading exactly at the limit passes.
      if (reading > limit) {
        co_return std::unexpected(MinerError::shutdown_temp_reached(static_cast<std::int32_t>(board->index)));
      }
    }
  }
  co_return std::expected<void, MinerError>();
}

asio::awaitable<std::expected<void, MinerError>> check_new_work(miner_utils::data::Instant last_new_work) {
  const auto elapsed = miner_utils::data::elapsed(common::Clock::now(), last_new_work);
  // An elapsed time exactly equal to the limit still passes.
  if (elapsed > NEW_WORK_LIMIT) {
    log->error("haven't received new work. Exiting...");
    co_return std::unexpected(MinerError(MinerError::Kind::NoNewWorkError));
  }
  co_return std::expected<void, MinerError>();
}

} // namespace kestrom::controller
