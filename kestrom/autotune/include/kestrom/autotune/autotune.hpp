#pragma once
// The autotune manager: one task, started by the API while autotune is enabled, that watches the
// daemon through its own HTTP API and sets the fan speed through it. Every 30 s it refreshes
// what it knows (GET temps, hashrate, voltages, summary) and, every 30 s, runs one step of the
// selected algorithm; of the five only AutoFan does anything. Log target kestrom::autotune; the
// algorithm change logs under miner_utils.
//
// | event            | what happens                                                           |
// |------------------|------------------------------------------------------------------------|
// | refresh timer    | the four GETs (a failed one leaves its field absent); under AutoFan:   |
// |                  | check_tuning_change, push_temp_history, check_fan_update_age           |
// | step timer       | the algorithm's step; AutoFan: skipped while the fans are held, else   |
// |                  | the rule of autofan.hpp (error "autofan error: <text>")                |
// | SetAlgorithm(a)  | a not AutoFan: fans held at 100 % first; then the new algorithm stored |
// | Disable          | info "disabling autotune", fans held at 100 %, the task ends           |
// | channel closed   | no longer waited on; the timers go on                                  |
//
// The fans are held at 100 % (`fan_hold`) after a clock or voltage change of the first board, a
// switch away from AutoFan, Disable, or more than 120 s without a fan update; the hold ends when
// the last three hottest-board samples spread less than 1 degree or rose by 1 degree or more.
//
// The record behind `state` is the API's too: every access takes its lock for one read or one
// update, and no lock is held across an HTTP request.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/rwlock.hpp"
#include "kestrom/autotune/autofan.hpp"
#include "kestrom/autotune/autotune_msg.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/lib/api_client.hpp"
#include "platform/request_pool.hpp"

namespace kestrom::autotune {

using miner_utils::config::AutotuneAlgorithm;
using miner_utils::config::AutotuneConfig;
using AutotuneState = std::shared_ptr<common::AsyncRwLock<AutotuneConfig>>;

inline constexpr std::chrono::seconds AUTOTUNE_PERIOD{30};
inline constexpr unsigned FAN_POST_ATTEMPTS = 3;

// Where the task reaches the API and how often it works; tests shorten both periods.
struct AutotuneOptions {
  miner_utils::lib::ApiEndpoint api{};
  std::chrono::steady_clock::duration refresh_period = AUTOTUNE_PERIOD;
  std::chrono::steady_clock::duration step_period = AUTOTUNE_PERIOD;
};

struct AutotuneContext {
  AutotuneState state;
  common::Receiver<AutotuneMsg> control;
  // Where the settings file is stored, off the task worker.
  std::shared_ptr<platform::RequestPool> requests;
  AutotuneOptions options{};
  // What the last refresh fetched; absent when that request failed.
  std::optional<miner_utils::api::SummaryResponse> summary{};
  std::optional<Temps> temps{};
  std::optional<std::vector<miner_utils::api::HbDataTupleF32>> hashrate{};
  std::optional<Temps> voltages{};
};

// The task body; returns after Disable. The context stays the caller's, so its control channel
// outlives the run.
boost::asio::awaitable<void> autotune_run(AutotuneContext &ctx);

boost::asio::awaitable<void> refresh(AutotuneContext &ctx);
boost::asio::awaitable<void> autofan_step(AutotuneContext &ctx);
boost::asio::awaitable<void> check_tuning_change(AutotuneContext &ctx);
boost::asio::awaitable<void> push_temp_history(AutotuneContext &ctx);
boost::asio::awaitable<void> check_fan_update_age(AutotuneContext &ctx);
// Holds the fans and posts 100 %.
boost::asio::awaitable<void> set_autotune_state_flag(AutotuneContext &ctx);
// Sets `algo` and stores the record, its lock held while the file is written.
boost::asio::awaitable<common::Result<void>> set_autotune_algorithm(AutotuneContext &ctx, AutotuneAlgorithm algo);
// POST fanspeed with up to three attempts, one right after the other; a reply whose "result" is
// true stamps the fan update time. Gives up silently.
boost::asio::awaitable<void> post_fan_speed(AutotuneContext &ctx, std::uint32_t speed);

} // namespace kestrom::autotune
