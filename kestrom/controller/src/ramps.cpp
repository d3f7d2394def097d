/*
 * Ramps the hashboards' clocks and the supply voltage. Unless clocks_only is set,
 * change_clks_and_voltages first raises the voltage to the target plus RAISE_HEADROOM_MV. It then
 * starts one ramp task per connected board, staggered by RAMP_SLOT_DELAY times the board index,
 * and stores each outcome in the results by board index. Finally, again unless clocks_only is set,
 * it steps the voltage through its configured range. Each board's ramp walks clock steps taken
 * from its lowest-target chip, and at any step inside the warm-up window it keeps re-setting that
 * clock until warm-up ends.
 */
#include "kestrom/controller/ramps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "kestrom/controller/board_channel.hpp"
#include "kestrom/controller/board_clocks.hpp"
#include "kestrom/controller/psu_ops.hpp"
#include "kestrom/controller/task_set.hpp"
#include "miner_utils/data/range.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::config::Clocks;

// The chip with the lowest target (total order, the first on a tie).
Clocks ramp_pair(const std::vector<Clocks> *chips) {
  // A missing board, or one with no chips, ramps toward EMPTY_BOARD_TARGET_MHZ with no start
  // value.
  if (chips == nullptr || chips->empty()) {
    return Clocks{std::nullopt, EMPTY_BOARD_TARGET_MHZ};
  }
  const auto lowest = std::ranges::min_element(
      *chips, [](const Clocks &a, const Clocks &b) { return std::strong_order(a.target, b.target) < 0; });
  return *lowest;
}

asio::awaitable<std::vector<std::uint32_t>> clock_steps(const Controller &ctrl, std::uint32_t hb) {
  auto hw = co_await ctrl.data->hw_config.read();
  // at_slot can give null for an index outside core_clk, in which case ramp_pair falls back to the
  // empty-board target.
  co_return miner_utils::data::get_range(ramp_pair(at_slot(hw->core_clk, hb)));
}

// Sets the board to `clk` again and again while the warm-up holds.
asio::awaitable<RampOutcome> hold_warm_up(const std::shared_ptr<Controller> &ctrl, std::uint32_t hb,
                                          std::uint32_t clk) {
  const auto start = common::Clock::now();
  const std::chrono::nanoseconds limit = platform::scaled(WARM_UP_LIMIT);
  // Each pass rereads the boards. The loop returns success once the coldest board passes
  // WARM_UP_TEMP_C or the scaled limit is exceeded, and returns the failure of any clock set at
  // once.
  for (;;) {
    float coldest = 0.0F;
    {
      auto boards = co_await ctrl->data->boards.read();
      coldest = coldest_board_measure(*boards);
    }
    if (!warm_up_holds(coldest, miner_utils::data::elapsed(common::Clock::now(), start), limit)) {
      co_return RampOutcome();
    }
    if (auto set = co_await set_board_clks(ctrl, hb, clk); !set) {
      co_return set;
    }
  }
}

} // namespace

bool in_warm_up_window(std::uint32_t clk_mhz) {
  // The distance must be strictly less than WARM_UP_WINDOW_MHZ, so a clock exactly at the window's
  // edge is outside it.
  return std::fabs(static_cast<float>(clk_mhz) - WARM_UP_CLOCK_MHZ) < WARM_UP_WINDOW_MHZ;
}

// Takes the hottest sensor of each present board that has readings and returns the least of those.
// With no readings anywhere it returns the float maximum, which ends any warm-up hold on its first
// check.
float coldest_board_measure(const miner_utils::data::BoardSlots &boards) {
  float coldest = std::numeric_limits<float>::max();
  for (const auto &board : boards) {
    if (!board || board->temps.empty()) {
      continue;
    }
    float hottest = board->temps.front();
    for (const float t : board->temps) {
      hottest = std::max(hottest, t);
    }
    coldest = std::min(coldest, hottest);
  }
  return coldest;
}

bool warm_up_holds(float coldest, std::chrono::nanoseconds elapsed, std::chrono::nanoseconds limit) {
  // Written as a negated comparison, so a NaN coldest value also counts as still holding.
  return !(coldest > WARM_UP_TEMP_C) && elapsed <= limit;
}

asio::awaitable<RampResults> change_clks_and_voltages(std::shared_ptr<Controller> ctrl, bool clocks_only) {
  RampResults results;
  if (!clocks_only) {
    co_await raise_voltage(ctrl);
  }
  const auto connected = co_await connected_hashboards(ctrl);
  const auto executor = co_await asio::this_coro::executor;
  TaskSet<RampOutcome> ramps;
  std::map<std::uint64_t, std::uint32_t> board_of;
  for (const auto hb : connected) {
    // For example, board 0 starts at once, while board 2 starts after twice RAMP_SLOT_DELAY in
    // milliseconds.
    const auto delay = static_cast<std::uint64_t>(RAMP_SLOT_DELAY.count()) * hb;
    // board_of maps each task id back to its board index, because tasks finish in any order.
    board_of[ramps.spawn(executor, ramp_clks_delayed(ctrl, delay, hb))] = hb;
  }
  try {
    while (!ramps.empty()) {
      auto done = co_await ramps.next();
      auto *entry = at_slot(results, board_of[done.id]);
      // A ramp that ends without a value, or whose board index lies outside results, leaves its
      // entry unchanged.
      if (entry != nullptr && done.value) {
        *entry = std::move(*done.value);
      }
    }
  } catch (...) {
    // This change was stopped: so are the ramps it started.
    ramps.cancel_all();
    // Rethrown after cancelling, so the caller still sees this change as stopped.
    throw;
  }
  if (!clocks_only) {
    co_await ramp_voltage(ctrl);
  }
  co_return results;
}

asio::awaitable<RampOutcome> ramp_clks_delayed(std::shared_ptr<Controller> ctrl, std::uint64_t delay_ms,
                                               std::uint32_t hb) {
  co_await platform::sleep_for(platform::scaled(std::chrono::milliseconds(delay_ms)));
  co_return co_await ramp_clks(std::move(ctrl), hb);
}

asio::awaitable<RampOutcome> ramp_clks(std::shared_ptr<Controller> ctrl, std::uint32_t hb) {
  const auto steps = co_await clock_steps(*ctrl, hb);
  // Stops at the first failed clock set. The board is synced only after every step has succeeded,
  // and the sync's result is ignored.
  for (const auto clk : steps) {
    if (auto set = co_await set_board_clks(ctrl, hb, clk); !set) {
      co_return set;
    }
    if (in_warm_up_window(clk)) {
      if (auto held = co_await hold_warm_up(ctrl, hb, clk); !held) {
        co_return held;
      }
    }
  }
  (void)co_await sync_hashboard(ctrl, hb);
  co_return RampOutcome();
}

asio::awaitable<void> raise_voltage(std::shared_ptr<Controller> ctrl) {
  std::uint32_t target = 0;
  {
    auto hw = co_await ctrl->data->hw_config.read();
    target = hw->voltages.target;
  }
  // The result of set_psu_voltage is not checked, so a refused raise does not stop the clock ramps
  // that follow.
  co_await set_psu_voltage(ctrl, target + RAISE_HEADROOM_MV, RAISE_SETTLE_MS);
}

asio::awaitable<void> ramp_voltage(std::shared_ptr<Controller> ctrl) {
  std::vector<std::uint32_t> steps;
  {
    auto hw = co_await ctrl->data->hw_config.read();
    steps = miner_utils::data::get_range(hw->voltages);
  }
  for (const auto mv : steps) {
    // Each step waits VOLTAGE_STEP_SETTLE_MS, and a refused step does not stop the steps after it.
    co_await set_psu_voltage(ctrl, mv, VOLTAGE_STEP_SETTLE_MS);
  }
}

} // namespace kestrom::controller
