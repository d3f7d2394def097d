/*
 * Builds the API's shared context from the daemon's services, the command line, the miner data and
 * the autotune settings. Four channels are made first. The context keeps the receivers of the run,
 * test, shutdown and autotune channels, each in an optional behind a lock, and it keeps the
 * autotune sender. The run, test and shutdown senders go back to the caller beside the context.
 * Most of the shared state is wrapped by make_shared_locked with a lock rank, and the operating
 * state starts at Idling.
 */
#include "kestrom/api/api_context.hpp"

#include "miner_utils/data/lock_ranks.hpp"

namespace kestrom::api {

namespace {
// Room of each channel between the runs, the ctrl-c task, the autotune task and the API.
constexpr std::size_t CHANNEL_ROOM = 10;
namespace rank = miner_utils::data::lock_rank;
} // namespace

NewApiContext new_api_context(ApiServices services, miner_utils::config::MinerCLI cli,
                              std::shared_ptr<miner_utils::data::MinerData> data,
                              miner_utils::config::AutotuneConfig autotune_config) {
  // Each channel is made with room for CHANNEL_ROOM (10) messages.
  auto [run_tx, run_rx] = common::channel<RunStatus>(CHANNEL_ROOM);
  auto [test_tx, test_rx] = common::channel<TestStatus>(CHANNEL_ROOM);
  auto [shutdown_tx, shutdown_rx] = common::channel<std::monostate>(CHANNEL_ROOM);
  auto [autotune_tx, autotune_rx] = common::channel<autotune::AutotuneMsg>(CHANNEL_ROOM);
  // autostart is copied out before the initializer list runs. Designated initializers run in
  // order, and .cli moves from cli before .autostart is built.
  const bool autostart = cli.autostart;
  ApiContext ctx{
      .data = std::move(data),
      .cli = std::move(cli),
      .miner_ctl = std::move(services.miner_ctl),
      .autostart = make_shared_locked(autostart, common::LockRank::alone("autostart")),
      .miner_state = make_shared_locked(miner_utils::api::MinerState::Idling, common::LockRank::alone("miner_state")),
      .model = make_shared_locked(std::string("undefined"), rank::model),
      .cmd_slot = make_shared_locked(TaskSlot("cmd"), rank::cmd_slot),
      .shutdown_rx = make_shared_locked(std::optional(std::move(shutdown_rx)), rank::shutdown_rx),
      .shutting_down = std::make_shared<std::atomic<bool>>(false),
      .fan_slot = make_shared_locked(TaskSlot("fan"), rank::fan_slot),
      .last_error =
          make_shared_locked(std::optional<miner_utils::api::MinerError>(), common::LockRank::alone("last_error")),
      .autotune_slot = make_shared_locked(TaskSlot("autotune"), rank::autotune_slot),
      .autotune_config = make_shared_locked(std::move(autotune_config), rank::autotune_config),
      .autotune_tx = std::move(autotune_tx),
      .autotune_rx = make_shared_locked(std::optional(std::move(autotune_rx)), common::LockRank::alone("autotune_rx")),
      .run_status_rx = make_shared_locked(std::optional(std::move(run_rx)), rank::run_status_rx),
      .run_status = make_shared_locked(RunStatus{}, common::LockRank::alone("run_status")),
      .test_status_rx = make_shared_locked(std::optional(std::move(test_rx)), rank::test_status_rx),
      .test_status = make_shared_locked(TestStatus(TestNoResult{}), common::LockRank::alone("test_status")),
      .executor = std::move(services.executor),
      .requests = std::move(services.requests),
      .commands = std::move(services.commands),
      .run_system_update = {},
      .autotune_options = {},
  };
  // These senders are returned rather than stored in the context, so only the caller can hand them
  // to the tasks that report runs, tests and shutdown.
  return {std::move(ctx), std::move(shutdown_tx), std::move(run_tx), std::move(test_tx)};
}

} // namespace kestrom::api
