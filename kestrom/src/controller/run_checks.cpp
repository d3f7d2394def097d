/*
 * Two checks a controller run can await, each giving an empty expected while its condition holds
 * and a MinerError once it fails: check_shutdown_temp compares every board's temperature readings
 * with the configured shutdown limit, and check_new_work compares the time since the last new work
 * with NEW_WORK_LIMIT.
 */
#include "kestrom/controller/run_checks.hpp"

#include <utility>

#include "common/log.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;

constexpr std::string_view LOG_TARGET = "kestrom::controller";

} // namespace

asio::awaitable<std::expected<void, MinerError>> check_shutdown_temp(std::shared_ptr<Controller> ctrl) {
  auto data = ctrl->data;
  // Only the data pointer is kept, so this coroutine holds no reference to the controller across
  // its awaits.
  ctrl.reset();
  float limit = 0.0F;
  {
    auto hw = co_await data->hw_config.read();
    // The hardware lock is released at the end of this block, before the boards lock is taken, so
    // the two are never held together.
    limit = hw->shutdown_temp;
  }
  auto boards = co_await data->boards.write();
  for (const auto &board : *boards) {
    if (!board) {
      continue;
    }
    for (const float reading : board->temps) {
      // The comparison is strict: with a limit of 90, a reading of 90.0 passes and 90.1 ends the
      // scan with that board's index.
      if (reading > limit) {
        co_return std::unexpected(MinerError::shutdown_temp_reached(static_cast<std::int32_t>(board->index)));
      }
    }
  }
  co_return std::expected<void, MinerError>();
}

asio::awaitable<std::expected<void, MinerError>> check_new_work(std::shared_ptr<Controller> ctrl,
                                                                miner_utils::data::Instant last_new_work) {
  const auto elapsed = miner_utils::data::elapsed(ctrl->data->clock().now(), last_new_work);
  if (elapsed > NEW_WORK_LIMIT) {
    common::logger(LOG_TARGET)->error("haven't received new work. Exiting...");
    co_return std::unexpected(MinerError(MinerError::Kind::NoNewWorkError));
  }
  co_return std::expected<void, MinerError>();
}

} // namespace kestrom::controller
