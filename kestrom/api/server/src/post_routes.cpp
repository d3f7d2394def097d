#include "kestrom/api/post_routes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "command_routes.hpp"
#include "common/clock.hpp"
#include "common/run_to_end.hpp"
#include "common/spawn.hpp"
#include "common/utf8.hpp"
#include "fans/fans.hpp"
#include "kestrom/api/command_tasks.hpp"
#include "kestrom/api/control_loop.hpp"
#include "kestrom/api/get_routes.hpp"
#include "kestrom/api/request.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "ledctl/blink.hpp"
#include "log.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/api/password.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "miner_utils/lib/json_record.hpp"
#include "miner_utils/lib/json_records.hpp"
#include "miner_utils/lib/json_shared.hpp"
#include "miner_utils/lib/param_records.hpp"
#include "params.hpp"

namespace kestrom::api {
namespace {

namespace mu = miner_utils;
using params::Param;

enum class PostCommand {
  Coin,
  Reboot,
  SoftReboot,
  Id,
  Password,
  Miner,
  FanSpeed,
  Authenticate,
  Test,
  Tune,
  ShutdownTemp,
  TuneVoltage,
  TuneClockAll,
  TuneClockChip,
  ClearHashrate,
  Network,
  Autotune,
  AutotuneAlgo,
  AutotuneOperatingTemp,
};

constexpr std::array<std::string_view, 19> POST_PATHS{
    "/coin",
    "/reboot",
    "/softreboot",
    "/id",
    "/password",
    "/miner",
    "/fanspeed",
    "/authenticate",
    "/test",
    "/tune",
    "/shutdowntemp",
    "/tune/voltage",
    "/tune/clock/all",
    "/tune/clock/chip",
    "/clearhashrate",
    "/network",
    "/autotune",
    "/autotune/algo",
    "/autotune/operatingtemp",
};

std::expected<PostCommand, ApiError> parse_post_route(const std::string &path) {
  const auto lower = lowercase_path(path);
  const auto found = std::find(POST_PATHS.begin(), POST_PATHS.end(), lower);
  if (found == POST_PATHS.end()) {
    return std::unexpected(invalid_url(path));
  }
  return static_cast<PostCommand>(found - POST_PATHS.begin());
}

// A float setting as a whole number: cut toward zero, negative as 0.
std::uint32_t whole(float value) {
  if (!(value > 0.0F)) {
    return 0;
  }
  return value >= 4294967295.0F ? 4294967295U : static_cast<std::uint32_t>(value);
}

constexpr std::uint32_t MIN_SHUTDOWN_TEMP = 60;
constexpr std::uint32_t MAX_SHUTDOWN_TEMP = 100;

// The operating temperature allowed 5 degrees below a shutdown temperature `shutdown`: at most
// 95, at least 55. A shutdown temperature below 5 does not wrap around to allow anything.
float limited_operating_temp(std::uint32_t requested, std::uint32_t shutdown) {
  const std::uint32_t below_shutdown = shutdown > 5U ? shutdown - 5U : 0U;
  return static_cast<float>(std::max(std::min({requested, below_shutdown, 95U}), 55U));
}

boost::asio::awaitable<void> queued_reinit(Shared<minerctl::MinerCtl> miner_ctl,
                                           std::shared_ptr<std::atomic<bool>> queued) {
  auto ctl = co_await miner_ctl->write();
  // A change stored from here on queues a restart of its own.
  queued->store(false);
  co_await ctl->reinit_stratum();
}

// The pool client told to start over with the pools now stored. A start or a stop holds the
// supervisor for as long as the boards take; the request then waits for it in a task of its own,
// and the route answers. The run a start brings up gets the request as soon as the start ends.
// One waiting request serves every change stored before it is sent: the client reads the pools
// when it connects again.
boost::asio::awaitable<void> reinit_stratum(ApiContext &ctx) {
  if (auto ctl = ctx.miner_ctl->try_write()) {
    co_await (*ctl)->reinit_stratum();
    co_return;
  }
  if (ctx.reinit_queued->exchange(true)) {
    co_return;
  }
  common::spawn(ctx.executor, {"miner_utils::api", "reinit stratum"}, queued_reinit(ctx.miner_ctl, ctx.reinit_queued));
}

boost::asio::awaitable<Outcome> identify(ApiContext &ctx, const Param &param) {
  const auto on = params::flag(param);
  if (!on) {
    co_return std::unexpected(on.error());
  }
  co_await ledctl::set_pattern(ctx.data->leds, *on);
  co_return Outcome{};
}

// The change's turn at the file ends once the change is stored.
boost::asio::awaitable<Outcome> store_global(ApiContext &ctx, common::ReadGuard<std::monostate> /*turn*/) {
  co_return stored(
      co_await mu::config::store_settings(*ctx.requests, ctx.data->global_config, mu::config::store_global_config));
}

boost::asio::awaitable<Outcome> coin(ApiContext &ctx, const Param &param) {
  const auto value = params::present(param);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  auto info = mu::lib::read_coin_info(*value);
  if (!info) {
    co_return std::unexpected(other_error(info.error()));
  }
  log->info("Received mining config: {}", mu::api::debug(*info));
  for (auto &entry : info->stratum_configs) {
    mu::config::normalize_stratum_config(entry);
    if (const auto usable = mu::config::check_stratum_config(entry); !usable) {
      log->error("Mining config refused: {}", usable.error());
      co_return std::unexpected(other_error(usable.error()));
    }
  }
  auto turn = co_await ctx.data->global_config_file.change();
  {
    auto global = co_await ctx.data->global_config.write();
    // Without a file the change cannot be stored: the pools in use stay, or the next reconnect
    // would take the refused ones.
    if (!global->path) {
      co_return std::unexpected(other_error(mu::api::MinerError(mu::api::MinerError::Kind::NoConfigFile)));
    }
    global->stratum_configs = std::move(info->stratum_configs);
    mu::config::retain_valid_stratum_configs(*global);
    if (global->stratum_configs.size() > 3) {
      global->stratum_configs.resize(3);
    }
    global->sc_index = 0;
    if (info->unique_id) {
      global->unique_worker_id = info->unique_id;
    }
    std::string list;
    for (const auto &entry : global->stratum_configs) {
      list += (list.empty() ? "" : ", ") + mu::config::debug(entry);
    }
    log->debug("Final mining configs: [{}]", list);
  }
  if (auto result = co_await store_global(ctx, std::move(turn)); !result) {
    co_return result;
  }
  co_await reinit_stratum(ctx);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> unique_id(ApiContext &ctx, const Param &param) {
  const auto on = params::flag(param);
  if (!on) {
    co_return std::unexpected(on.error());
  }
  auto turn = co_await ctx.data->global_config_file.change();
  {
    auto global = co_await ctx.data->global_config.write();
    global->unique_worker_id = *on;
  }
  if (auto result = co_await store_global(ctx, std::move(turn)); !result) {
    co_return result;
  }
  // The configuration lock is let go first, as for /coin: a miner start holds the supervisor
  // while it reads the configuration.
  co_await reinit_stratum(ctx);
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> password(ApiContext &ctx, const Param &param) {
  auto commands = ctx.commands;
  auto change = [commands, param] { return mu::api::change_root_password(*commands, param); };
  auto changed = co_await ctx.requests->run(std::move(change), {}, platform::Whose::Owner);
  co_return pool_outcome(std::move(changed));
}

// The autotune task's messages wait in a channel of ten. While the task runs it takes them
// within moments; while autotune is off nothing does. So no request waits for room without a
// bound: a change of algorithm that finds none fails at once, a disable (sent only while the
// task runs) waits a little for it.
constexpr std::chrono::seconds DISABLE_PATIENCE{10};
constexpr std::chrono::milliseconds ROOM_POLL{50};

boost::asio::awaitable<Outcome> queue_autotune(ApiContext &ctx, const autotune::AutotuneMsg &msg,
                                               common::Timer::duration patience) {
  const auto deadline = common::Clock::now() + patience;
  // On the answer's own executor, whose context goes before the tasks' (kestrom/main/src/startup.cpp).
  common::Timer pause(co_await boost::asio::this_coro::executor);
  while (true) {
    const auto queued = ctx.autotune_tx.try_send(msg);
    if (queued) {
      co_return Outcome{};
    }
    if (queued.error() == common::TrySendError::Closed) {
      co_return std::unexpected(other_error(common::SendError::Closed));
    }
    if (common::Clock::now() >= deadline) {
      co_return std::unexpected(other_error("autotune request queue is full"));
    }
    pause.expires_after(ROOM_POLL);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<Outcome> fan_speed(ApiContext &ctx, const Param &param, bool local) {
  const bool running = co_await slot_running(*ctx.autotune_slot);
  mu::config::AutotuneAlgorithm algo;
  {
    auto autotune = co_await ctx.autotune_config->read();
    algo = autotune->algo;
  }
  if (running && !local && algo == mu::config::AutotuneAlgorithm::AutoFan) {
    const autotune::AutotuneMsg disable = autotune::Disable{};
    const auto sent = co_await queue_autotune(ctx, disable, DISABLE_PATIENCE);
    if (!sent) {
      log->warn("autotune shutdown message failed with error {}", sent.error());
    }
    auto turn = co_await ctx.data->global_config_file.change();
    {
      auto global = co_await ctx.data->global_config.write();
      global->autotune = false;
    }
    const auto result = co_await store_global(ctx, std::move(turn));
    if (!result) {
      log->warn("global config file update failed with error {}", result.error().text);
    }
  }
  const auto speed = params::whole_number(param);
  if (!speed) {
    co_return std::unexpected(speed.error());
  }
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    auto hw = co_await ctx.data->hw_config.write();
    hw->fans_speed = std::clamp(*speed, 10U, 100U);
  }
  std::uint32_t percent = 0;
  {
    auto hw = co_await ctx.data->hw_config.read();
    const auto result = stored(co_await mu::config::store_copy(*ctx.requests, *hw, mu::config::store_hw_config));
    if (!result) {
      co_return result;
    }
    percent = hw->fans_speed;
  }
  auto fans = co_await ctx.data->fans.write();
  if (*fans) {
    const auto set = co_await fans::set_fans(**fans, percent);
    if (!set) {
      co_return std::unexpected(other_error(set.error()));
    }
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> shutdown_temp(ApiContext &ctx, const Param &param) {
  const auto v = params::whole_number(param);
  if (!v) {
    co_return std::unexpected(v.error());
  }
  log->info("Change shutdown temp to {} degrees", *v);
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    // Held while both change, before the autotune record: an operating temperature request that
    // runs meanwhile is limited by the shutdown temperature set here, never by the one before it.
    auto hw = co_await ctx.data->hw_config.write();
    std::uint32_t op = 0;
    {
      auto autotune = co_await ctx.autotune_config->read();
      op = whole(autotune->operating_temp);
    }
    // Both follow from the new shutdown temperature, so the operating temperature always stays
    // below it.
    const std::uint32_t shutdown = std::clamp(*v, MIN_SHUTDOWN_TEMP, MAX_SHUTDOWN_TEMP);
    {
      auto autotune = co_await ctx.autotune_config->write();
      autotune->operating_temp = limited_operating_temp(op, shutdown);
    }
    hw->shutdown_temp = static_cast<float>(shutdown);
  }
  // Stored in that order, the hardware record held so that neither changes before both are.
  auto hw = co_await ctx.data->hw_config.read();
  const auto result = stored(
      co_await mu::config::store_settings(*ctx.requests, *ctx.autotune_config, mu::config::store_autotune_config));
  if (!result) {
    co_return result;
  }
  co_return stored(co_await mu::config::store_copy(*ctx.requests, *hw, mu::config::store_hw_config));
}

boost::asio::awaitable<Outcome> operating_temp(ApiContext &ctx, const Param &param) {
  const auto v = params::whole_number(param);
  if (!v) {
    co_return std::unexpected(v.error());
  }
  log->info("Change operating temp to {} degrees", *v);
  // The shutdown temperature cannot change until the limited value is stored.
  auto hw = co_await ctx.data->hw_config.read();
  const std::uint32_t shutdown = whole(hw->shutdown_temp);
  {
    auto autotune = co_await ctx.autotune_config->write();
    autotune->operating_temp = limited_operating_temp(*v, shutdown);
  }
  co_return stored(
      co_await mu::config::store_settings(*ctx.requests, *ctx.autotune_config, mu::config::store_autotune_config));
}

boost::asio::awaitable<Outcome> autotune_switch(ApiContext &ctx, const Param &param) {
  const auto on = params::flag(param);
  if (!on) {
    co_return std::unexpected(on.error());
  }
  auto turn = co_await ctx.data->global_config_file.change();
  {
    // Compared and set under one lock: a second request for the same value, read before the
    // first one stored, would otherwise find the first one's task running and disable it.
    auto global = co_await ctx.data->global_config.write();
    if (global->autotune == *on) {
      co_return Outcome{};
    }
    global->autotune = *on;
  }
  if (auto result = co_await store_global(ctx, std::move(turn)); !result) {
    co_return result;
  }
  auto slot = co_await ctx.autotune_slot->write();
  const auto waited = co_await wait_last_cmd(*slot);
  if (!waited) {
    const autotune::AutotuneMsg disable = autotune::Disable{};
    const auto sent = co_await queue_autotune(ctx, disable, DISABLE_PATIENCE);
    if (!sent) {
      co_return sent;
    }
  } else {
    spawn_autotune_task(ctx, *slot);
  }
  co_return Outcome{};
}

boost::asio::awaitable<Outcome> autotune_algo(ApiContext &ctx, const Param &param) {
  const auto value = params::present(param);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  const auto algo = mu::lib::json::read_json_value<mu::config::AutotuneAlgorithm>(*value);
  if (!algo) {
    co_return std::unexpected(other_error(algo.error()));
  }
  const autotune::AutotuneMsg set = autotune::SetAlgorithm{*algo};
  co_return co_await queue_autotune(ctx, set, common::Timer::duration::zero());
}

boost::asio::awaitable<Outcome> run_route(PostCommand route, const HttpRequest &request, ApiContext &ctx,
                                          const Param &param, bool local) {
  switch (route) {
  case PostCommand::Coin: co_return co_await coin(ctx, param);
  case PostCommand::Id: co_return co_await unique_id(ctx, param);
  case PostCommand::Password: co_return co_await password(ctx, param);
  case PostCommand::FanSpeed: co_return co_await fan_speed(ctx, param, local);
  case PostCommand::Authenticate: co_return Outcome{};
  case PostCommand::ShutdownTemp: co_return co_await shutdown_temp(ctx, param);
  case PostCommand::ClearHashrate: co_await ctx.data->clear_chip_stats(); co_return Outcome{};
  case PostCommand::Autotune: co_return co_await autotune_switch(ctx, param);
  case PostCommand::AutotuneAlgo: co_return co_await autotune_algo(ctx, param);
  case PostCommand::AutotuneOperatingTemp: co_return co_await operating_temp(ctx, param);
  case PostCommand::Reboot: co_return co_await reboot_route(ctx, param);
  case PostCommand::SoftReboot: co_return co_await soft_reboot(ctx);
  case PostCommand::Miner: co_return co_await miner_route(ctx, param);
  case PostCommand::Test: co_return co_await test_route(ctx, param);
  case PostCommand::Tune: co_return co_await tune_route(ctx, param);
  case PostCommand::TuneVoltage: co_return co_await tune_voltage_route(ctx, param);
  case PostCommand::TuneClockAll: co_return co_await tune_clock_all_route(ctx, param);
  case PostCommand::TuneClockChip: co_return co_await tune_clock_chip_route(ctx, param);
  case PostCommand::Network: co_return co_await network_route(ctx, param);
  }
  co_return std::unexpected(invalid_url(request.path));
}

} // namespace

boost::asio::awaitable<Outcome> check_password(ApiContext &ctx, const boost::asio::ip::address &peer,
                                               std::string password, platform::RequestGone gone) {
  auto turn = co_await ctx.password_gate->turn(peer);
  // The address asked again while this check waited: the newer check goes in its place.
  if (!turn) {
    co_return std::unexpected(os_error(platform::REFUSED));
  }
  auto check = [password = std::move(password)] { return mu::api::check_root_password(password); };
  auto ran = co_await ctx.requests->run(std::move(check), std::move(gone), platform::Whose::Owner);
  auto checked = pool_outcome(std::move(ran));
  if (checked) {
    turn->passed();
  } else if (checked.error().kind == ApiError::Kind::BadPassword) {
    turn->failed();
  }
  co_return checked;
}

boost::asio::awaitable<Outcome> handle_post_request(const HttpRequest &request, ApiContext &ctx,
                                                    const boost::asio::ip::address &peer) {
  const bool local = is_local_peer(peer);
  const auto body = co_await read_body(*request.body);
  if (!body) {
    co_return std::unexpected(body.error());
  }
  if (auto bad = common::utf8_error(*body)) {
    co_return std::unexpected(other_error(*bad));
  }
  auto json_request = mu::lib::parse_json_request(*body);
  if (!json_request) {
    co_return std::unexpected(other_error(json_request.error()));
  }
  // Once it starts, a route's work runs to its end, also when its peer has gone meanwhile: a
  // setting changed but not stored, or a command half started, is worse than a reply no one reads.
  if (lowercase_path(request.path) == "/identify") {
    co_return co_await common::run_to_end(identify(ctx, json_request->param));
  }
  if (!local) {
    const auto checked = co_await check_password(ctx, peer, json_request->password, request.gone);
    if (!checked) {
      co_return checked;
    }
  }
  const auto route = parse_post_route(request.path);
  if (!route) {
    co_return std::unexpected(route.error());
  }
  co_return co_await common::run_to_end(run_route(*route, request, ctx, json_request->param, local));
}

} // namespace kestrom::api
