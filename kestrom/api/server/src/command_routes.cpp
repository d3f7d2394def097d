/*
 * Carries the API's command routes. Each one reads and checks its request param, then gives
 * start_command the command slot, the executor, a name, a task factory that takes Done, and for
 * some routes a preparation that stores new settings. The tuning preparations hold the
 * hw_config_file turn, change hw_config under its write lock, then store it through the request
 * pool. Clocks are checked against the chips' settable range, and voltages are clamped to the
 * detected supply, before anything is stored. The reboot route spawns its task and answers at
 * once.
 */
#include "command_routes.hpp"

#include <algorithm>
#include <limits>

#include "common/spawn.hpp"
#include "kestrom/api/command_tasks.hpp"
#include "kestrom/controller/registers/clock_range.hpp"
#include "kestrom/minerctl/miner_ctl.hpp"
#include "log.hpp"
#include "miner_utils/config/hw_config.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "miner_utils/data/network_config.hpp"
#include "miner_utils/data/selectors.hpp"
#include "miner_utils/lib/number_text.hpp"
#include "miner_utils/lib/param_records.hpp"

namespace kestrom::api {
namespace {

namespace asio = boost::asio;
namespace mu = miner_utils;
using params::Param;

// The voltage the supply can give; PSUInfoNotDetected before the supply was identified.
asio::awaitable<std::expected<std::uint32_t, ApiError>> supply_limited(mu::data::MinerData &data,
                                                                       std::uint32_t millivolts) {
  // The PSU info is an optional that stays empty until the supply has been identified.
  auto info = co_await data.psu_info.read();
  if (!*info) {
    co_return std::unexpected(ApiError(ApiError::Kind::PSUInfoNotDetected));
  }
  // The upper bound is raised to min_vout when the supply reports a max below its min, so
  // std::clamp never gets lo > hi. Example: min 1200, max 1400 and a request of 1500 give 1400;
  // min 1200, max 1100 give clamp(v, 1200, 1200), which is 1200.
  co_return std::clamp(millivolts, (*info)->min_vout, std::max((*info)->min_vout, (*info)->max_vout));
}

void set_all_clocks(mu::config::HwConfig &hw, float mhz) {
  // Every chip of every board gets the same target, and a board with no chips is passed over.
  for (auto &board : hw.core_clk) {
    for (auto &chip : board) {
      chip.target = mhz;
    }
  }
}

asio::awaitable<Outcome> store_hw(ApiContext &ctx) {
  // stored() turns the result of storing hw_config through the request pool into the route's
  // Outcome.
  co_return stored(
      co_await mu::config::store_settings(*ctx.requests, ctx.data->hw_config, mu::config::store_hw_config));
}

// An out-of-range clock is reported as the miner error UserClkPktError, wrapped as an other error.
ApiError clock_out_of_bounds() { return other_error(mu::api::MinerError(mu::api::MinerError::Kind::UserClkPktError)); }

// A clock no chip can run at is refused before it is stored: a run would fail to set it, and
// stepping towards a far target (1e9 MHz) would build a ramp of millions of steps.
Outcome settable(float mhz) {
  if (!controller::registers::settable_clock(mhz)) {
    return std::unexpected(clock_out_of_bounds());
  }
  return {};
}

// Sets the chips' targets pair by pair; a chip or a non-empty list of a board the table lacks
// stops it with UserClkPktError, earlier pairs staying set.
Outcome set_chip_clocks(mu::config::HwConfig &hw, const mu::api::ChipTuneClks &clocks) {
  const ApiError out_of_bounds = clock_out_of_bounds();
  for (std::size_t board = 0; board < clocks.v.size(); ++board) {
    const auto &pairs = clocks.v[board];
    // A request may list more boards than the table has, but only as empty lists. For a 3-board
    // table, four lists pass only if the fourth is [].
    if (board >= hw.core_clk.size()) {
      if (!pairs.empty()) {
        return std::unexpected(out_of_bounds);
      }
      continue;
    }
    auto &chips = hw.core_clk[board];
    for (const auto &[chip, mhz] : pairs) {
      // A chip index past the board's chips stops the loop here, and the pairs set before it keep
      // their new targets.
      if (chip >= chips.size()) {
        return std::unexpected(out_of_bounds);
      }
      chips[chip].target = mhz;
    }
  }
  return {};
}

// The preparations of the tuning commands, once the command slot is free: the new targets
// checked, set and stored.
asio::awaitable<Outcome> store_tune(ApiContext &ctx, const mu::api::ClksAndVoltage &request, std::uint32_t voltage) {
  // clks comes as text; text that is no number returns the parser's error before anything changes.
  const auto mhz = params::float_text(request.clks);
  if (!mhz) {
    co_return std::unexpected(mhz.error());
  }
  // This check comes before the supply read and before the file turn, so a refused clock changes
  // nothing.
  if (auto refused = settable(*mhz); !refused) {
    co_return refused;
  }
  const auto limited = co_await supply_limited(*ctx.data, voltage);
  if (!limited) {
    co_return std::unexpected(limited.error());
  }
  // The turn lives until the function returns, so the in-memory change and its storing fall within
  // one turn. The write lock ends with the inner block, before store_hw is handed the same
  // hw_config.
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    auto hw = co_await ctx.data->hw_config.write();
    hw->voltages.target = *limited;
    set_all_clocks(*hw, *mhz);
  }
  co_return co_await store_hw(ctx);
}

asio::awaitable<Outcome> store_voltage(ApiContext &ctx, std::uint32_t voltage) {
  const auto limited = co_await supply_limited(*ctx.data, voltage);
  if (!limited) {
    co_return std::unexpected(limited.error());
  }
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    auto hw = co_await ctx.data->hw_config.write();
    hw->voltages.target = *limited;
  }
  co_return co_await store_hw(ctx);
}

asio::awaitable<Outcome> store_all_clocks(ApiContext &ctx, float mhz) {
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    auto hw = co_await ctx.data->hw_config.write();
    set_all_clocks(*hw, mhz);
  }
  co_return co_await store_hw(ctx);
}

asio::awaitable<Outcome> store_chip_clocks(ApiContext &ctx, const mu::api::ChipTuneClks &clocks) {
  auto turn = co_await ctx.data->hw_config_file.change();
  {
    auto hw = co_await ctx.data->hw_config.write();
    // On failure the loop returns while the turn is still held. The pairs already set stay changed
    // in memory, and store_hw is skipped.
    const auto set = set_chip_clocks(*hw, clocks);
    if (!set) {
      co_return set;
    }
  }
  co_return co_await store_hw(ctx);
}

// The settings kept by the store, then written to the system's files.
asio::awaitable<Outcome> store_network(ApiContext &ctx, const mu::data::NetworkInfo &info) {
  {
    auto network = co_await ctx.data->network.write();
    *network = info;
  }
  // This second write guard lives to the end of the function, so readers of the network settings
  // wait until the system files are written. The lambda copies the settings so the pool job owns
  // them.
  auto network = co_await ctx.data->network.write();
  auto write = [commands = ctx.commands, settings = *network] {
    return mu::data::write_network_config(*commands, settings);
  };
  // There are two ways to fail: the pool cannot run the job (os_error), or the job ran and writing
  // the config failed (other_error).
  const auto pooled = co_await ctx.requests->run(std::move(write), {}, platform::Whose::Daemon);
  if (!pooled) {
    co_return std::unexpected(os_error(pooled.error()));
  }
  const auto &written = *pooled;
  if (!written) {
    co_return std::unexpected(other_error(written.error()));
  }
  co_return Outcome{};
}

// The reboot outlives the request; nobody waits for its outcome (a reboot that cannot start is logged
// where it fails).
asio::awaitable<void> reboot_in_background(std::uint64_t delay_s, ApiContext ctx) {
  (void)co_await reboot_task(delay_s, std::move(ctx));
}

} // namespace

asio::awaitable<Outcome> reboot_route(ApiContext &ctx, const Param &param) {
  // An absent or null param means a delay of "0".
  std::string text = "0";
  if (param && !param->is_null()) {
    auto given = params::text(param);
    if (!given) {
      co_return std::unexpected(given.error());
    }
    text = std::move(*given);
  }
  // Any value up to the uint64 maximum is accepted. Text that parse_unsigned rejects logs a
  // warning and becomes 0, so the reboot still happens.
  auto delay = mu::lib::parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
  if (!delay) {
    log->warn("bad reboot delay Some(String({})) setting delay to 0", common::debug_quote(text));
    delay = 0;
  }
  // ctx is copied into the coroutine, so the reboot keeps its own context after this request ends.
  // The route answers before the delay has passed.
  common::spawn(ctx.executor, {"miner_utils::api", "reboot"}, reboot_in_background(*delay, ctx));
  co_return Outcome{};
}

asio::awaitable<Outcome> miner_route(ApiContext &ctx, const Param &param) {
  const auto text = params::text(param);
  if (!text) {
    co_return std::unexpected(text.error());
  }
  // Text that names no operating state is refused with the parser's error as an other error.
  const auto op = mu::data::parse_op_state(*text);
  if (!op) {
    co_return std::unexpected(other_error(op.error()));
  }
  // The op is captured by value, and the task is built only when start_command calls the factory
  // with its Done.
  auto task = [&ctx, op = *op](Done done) { return miner_cmd_task(ctx.miner_ctl, ctx.autostart, std::move(done), op); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "miner", std::move(task));
}

asio::awaitable<Outcome> test_route(ApiContext &ctx, const Param &param) {
  const auto text = params::text(param);
  if (!text) {
    co_return std::unexpected(text.error());
  }
  // The param's text chooses the fan test to run; text that names none is refused.
  const auto test = mu::data::parse_fan_select(*text);
  if (!test) {
    co_return std::unexpected(other_error(test.error()));
  }
  auto task = [&ctx, test = *test](Done done) {
    log->info("Running tester");
    return test_task(ctx.miner_ctl, std::move(done), test);
  };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "tester", std::move(task));
}

asio::awaitable<Outcome> tune_route(ApiContext &ctx, const Param &param) {
  const auto value = params::present(param);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  // The reader takes the clocks and voltage as texts. The voltage must be a whole number, and that
  // is checked here before the slot is asked for.
  const auto request = mu::lib::read_clks_and_voltage(*value);
  if (!request) {
    co_return std::unexpected(other_error(request.error()));
  }
  const auto voltage = params::whole_number_text(request->voltage);
  if (!voltage) {
    co_return std::unexpected(voltage.error());
  }
  auto task = [&ctx](Done done) { return tune_task(ctx.data, ctx.miner_ctl, std::move(done)); };
  // An asio awaitable does not start until it is awaited, so store_tune is passed unstarted and
  // runs only where start_command awaits it.
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "tune", store_tune(ctx, *request, *voltage),
                                   std::move(task));
}

asio::awaitable<Outcome> tune_voltage_route(ApiContext &ctx, const Param &param) {
  // Unlike tune, the voltage comes as a whole number rather than as text.
  const auto voltage = params::whole_number(param);
  if (!voltage) {
    co_return std::unexpected(voltage.error());
  }
  auto task = [&ctx](Done done) { return tune_voltage_task(ctx.data, ctx.miner_ctl, std::move(done)); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "tune voltage", store_voltage(ctx, *voltage),
                                   std::move(task));
}

asio::awaitable<Outcome> tune_clock_all_route(ApiContext &ctx, const Param &param) {
  const auto mhz = params::clock(param);
  if (!mhz) {
    co_return std::unexpected(mhz.error());
  }
  if (auto refused = settable(*mhz); !refused) {
    co_return refused;
  }
  auto task = [&ctx](Done done) { return tune_clocks_task(ctx.data, ctx.miner_ctl, std::move(done)); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "tune clocks", store_all_clocks(ctx, *mhz),
                                   std::move(task));
}

asio::awaitable<Outcome> tune_clock_chip_route(ApiContext &ctx, const Param &param) {
  const auto value = params::present(param);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  const auto clocks = mu::lib::read_chip_tune_clks(*value);
  if (!clocks) {
    co_return std::unexpected(other_error(clocks.error()));
  }
  // Every pair is checked for a settable clock before anything is stored, so one bad clock refuses
  // the whole request. Only set_chip_clocks's board and chip index checks can stop partway.
  for (const auto &pairs : clocks->v) {
    for (const auto &pair : pairs) {
      if (auto refused = settable(pair.second); !refused) {
        co_return refused;
      }
    }
  }
  auto task = [&ctx](Done done) { return tune_chip_clocks_task(ctx.data, ctx.miner_ctl, std::move(done)); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "tune chip clocks", store_chip_clocks(ctx, *clocks),
                                   std::move(task));
}

asio::awaitable<Outcome> network_route(ApiContext &ctx, const Param &param) {
  const auto value = params::present(param);
  if (!value) {
    co_return std::unexpected(value.error());
  }
  auto info = mu::lib::read_network_info(*value);
  if (!info) {
    co_return std::unexpected(other_error(info.error()));
  }
  // Refused before anything is stored, written or restarted: the board would be unreachable.
  if (const auto *fixed = std::get_if<mu::data::StaticNetworkInfo>(&*info)) {
    // The text unusable_static_setting returns is appended to the error, naming the setting that
    // would leave the board unreachable.
    if (auto unusable = mu::data::unusable_static_setting(*fixed)) {
      co_return std::unexpected(other_error("Invalid network settings: " + *unusable));
    }
  }
  // The task gets the commands and the pool. The settings it applies were already stored by the
  // preparation.
  auto task = [&ctx](Done done) { return network_task(std::move(done), ctx.commands, ctx.requests); };
  co_return co_await start_command(*ctx.cmd_slot, ctx.executor, "change network config", store_network(ctx, *info),
                                   std::move(task));
}

} // namespace kestrom::api
