/*
 * Runs the autotune loop, which waits on a refresh timer, a step timer and the control channel. A
 * refresh fills the context's four fetched fields, and under AutoFan updates the shared record's
 * tuning values, temperature history and fan hold. A step reads those fields and the record to
 * post a fan speed. Both timers start due, so one refresh and one step run first in random order.
 * Every access to the record takes and drops its lock before any HTTP request or further lock.
 */
#include "kestrom/autotune/autotune.hpp"

#include <random>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "common/select.hpp"
#include "log.hpp"
#include "miner_utils/config/store_off_worker.hpp"
#include "miner_utils/lib/json_records.hpp"

namespace kestrom::autotune {
namespace {

namespace asio = boost::asio;
namespace lib = miner_utils::lib;

// Gives the algorithm change its log under miner_utils rather than this task's target.
const common::Log store_log{"miner_utils"};
constexpr std::uint32_t FULL_SPEED = 100;

// Drops the failure itself, so a failed GET leaves its field absent.
template <typename T> std::optional<T> value_of(std::expected<T, lib::ApiClientFailure> got) {
  return got ? std::optional<T>(std::move(*got)) : std::nullopt;
}

enum class Event { Refresh, Step, Message };

// What ended a wait: the timer given first, the one given second, or the control channel.
enum class Wake { First, Second, Control };

struct Next {
  Event event = Event::Refresh;
  std::optional<std::expected<AutotuneMsg, common::RecvError>> message;
};

// The first of the two timers (in the order given) and the control channel that is ready.
asio::awaitable<Next> wait_next(common::Timer &first, Event first_event, common::Timer &second, Event second_event,
                                common::Receiver<AutotuneMsg> *control) {
  Next next;
  // Once the channel has closed, the caller passes null and only the two timers are waited on.
  if (control != nullptr) {
    auto got = co_await common::select(common::on<Wake::First>(common::timer(first)),
                                       common::on<Wake::Second>(common::timer(second)),
                                       common::on<Wake::Control>(common::recv(*control)));
    if (got.is<Wake::Control>()) {
      next.event = Event::Message;
      next.message = std::move(got.get<Wake::Control>());
    } else {
      next.event = got.is<Wake::First>() ? first_event : second_event;
    }
    co_return next;
  }
  auto got = co_await common::select(common::on<Wake::First>(common::timer(first)),
                                     common::on<Wake::Second>(common::timer(second)));
  next.event = got.is<Wake::First>() ? first_event : second_event;
  co_return next;
}

asio::awaitable<AutotuneAlgorithm> current_algorithm(const AutotuneState &state) {
  auto config = co_await state->read();
  co_return config->algo;
}

asio::awaitable<void> run_step(AutotuneContext &ctx) {
  const AutotuneAlgorithm algo = co_await current_algorithm(ctx.state);
  // Temp, Power, FindMinVoltage and ChipTune are accepted and stored, and do nothing.
  if (algo == AutotuneAlgorithm::AutoFan) {
    co_await autofan_step(ctx);
  }
}

asio::awaitable<void> stamp_fan_update(const AutotuneState &state) {
  auto config = co_await state->write();
  config->last_fan_update = Clock::now();
}

} // namespace

asio::awaitable<void> refresh(AutotuneContext &ctx) {
  const auto api = ctx.options.api;
  // Each field is overwritten on every refresh, so a failed GET clears the earlier value instead
  // of leaving old data for the step.
  ctx.temps = value_of(co_await lib::get_temps(api));
  ctx.hashrate = value_of(co_await lib::get_hashrate(api));
  ctx.voltages = value_of(co_await lib::get_voltages(api));
  ctx.summary = value_of(co_await lib::get_summary(api));
  const AutotuneAlgorithm algo = co_await current_algorithm(ctx.state);
  if (algo == AutotuneAlgorithm::AutoFan) {
    co_await check_tuning_change(ctx);
    co_await push_temp_history(ctx);
    co_await check_fan_update_age(ctx);
  }
}

asio::awaitable<void> autofan_step(AutotuneContext &ctx) {
  std::vector<float> history;
  float operating_temp = 0.0F;
  {
    auto config = co_await ctx.state->read();
    if (config->fan_hold) {
      co_return;
    }
    history = config->temp_history;
    operating_temp = config->operating_temp;
  }
  // Works on the copied history, so a refresh changing the record meanwhile does not affect this
  // step.
  const auto speed = autofan_speed(ctx.summary, ctx.temps, history, operating_temp);
  if (!speed) {
    log->error("autofan error: {}", speed.error());
    co_return;
  }
  if (*speed) {
    co_await post_fan_speed(ctx, **speed);
  }
  // A step that leaves the speed unchanged still stamps the update time. Only failing steps let
  // the 120 s staleness hold trigger.
  co_await stamp_fan_update(ctx.state);
}

asio::awaitable<void> check_tuning_change(AutotuneContext &ctx) {
  if (!ctx.summary || ctx.summary->hbs.empty()) {
    co_return;
  }
  // Only the first board's clock and voltage are watched.
  const float clock = ctx.summary->hbs.front().core_clock_avg;
  const float voltage = ctx.summary->hbs.front().input_voltage;
  std::optional<float> last_clock;
  {
    auto config = co_await ctx.state->read();
    // The read guard ends before set_autotune_state_flag takes the write lock and posts.
    last_clock = config->last_core_clock_avg;
  }
  if (tuning_changed(last_clock, clock)) {
    co_await set_autotune_state_flag(ctx);
  }
  std::optional<float> last_voltage;
  {
    auto config = co_await ctx.state->write();
    // The clock is recorded even when unchanged, so the first refresh only sets a baseline and
    // holds nothing.
    config->last_core_clock_avg = clock;
    last_voltage = config->last_input_voltage;
  }
  if (tuning_changed(last_voltage, voltage)) {
    co_await set_autotune_state_flag(ctx);
  }
  auto config = co_await ctx.state->write();
  // The voltage is stored last, after its comparison, mirroring the clock.
  config->last_input_voltage = voltage;
}

asio::awaitable<void> push_temp_history(AutotuneContext &ctx) {
  const auto hottest = max_hashboard_temp(ctx.temps);
  if (!hottest) {
    co_return;
  }
  auto config = co_await ctx.state->write();
  // Only a full window that is flat or rising ends the hold. The hold is never set here.
  if (push_temp_sample(config->temp_history, *hottest)) {
    config->fan_hold = false;
  }
}

asio::awaitable<void> check_fan_update_age(AutotuneContext &ctx) {
  bool stale = false;
  {
    auto config = co_await ctx.state->read();
    stale = fan_update_stale(config->last_fan_update, Clock::now(), config->fan_hold);
  }
  if (stale) {
    co_await set_autotune_state_flag(ctx);
  }
}

asio::awaitable<void> set_autotune_state_flag(AutotuneContext &ctx) {
  {
    auto config = co_await ctx.state->write();
    // The hold is set before posting, so it stays even if every post fails, and steps stay
    // skipped.
    config->fan_hold = true;
  }
  co_await post_fan_speed(ctx, FULL_SPEED);
}

asio::awaitable<common::Result<void>> set_autotune_algorithm(AutotuneContext &ctx, AutotuneAlgorithm algo) {
  store_log->info("algorithm changed to {}", algo);
  {
    auto config = co_await ctx.state->write();
    config->algo = algo;
  }
  // The new algorithm is already in the record before storing. A failed store does not undo it.
  co_return co_await miner_utils::config::store_settings(*ctx.requests, *ctx.state,
                                                         miner_utils::config::store_autotune_config);
}

asio::awaitable<void> post_fan_speed(AutotuneContext &ctx, std::uint32_t speed) {
  // The attempts run back to back with no delay. If all fail, the update time is not stamped.
  for (unsigned attempt = 0; attempt < FAN_POST_ATTEMPTS; ++attempt) {
    // The speed goes as a JSON string, for example "55", not as a number.
    nlohmann::json param(std::to_string(speed));
    auto reply = co_await lib::api_post("fanspeed", std::move(param), ctx.options.api);
    if (!reply) {
      continue;
    }
    const auto response = lib::read_json_response(reply->body);
    if (response && response->result) {
      co_await stamp_fan_update(ctx.state);
      co_return;
    }
  }
}

asio::awaitable<void> autotune_run(AutotuneContext &ctx) {
  log->info("starting autotune");
  const auto executor = co_await asio::this_coro::executor;
  // Both timers expire at once, so the first two waits return without delay.
  common::Timer refresh_timer(executor, common::Clock::now());
  common::Timer step_timer(executor, common::Clock::now());
  std::mt19937 rng(std::random_device{}());
  bool control_open = true;
  for (;;) {
    // Neither timer is always served first when both are due.
    const bool refresh_first = (rng() & 1U) != 0;
    auto *control = control_open ? &ctx.control : nullptr;
    Next next;
    if (refresh_first) {
      next = co_await wait_next(refresh_timer, Event::Refresh, step_timer, Event::Step, control);
    } else {
      next = co_await wait_next(step_timer, Event::Step, refresh_timer, Event::Refresh, control);
    }
    switch (next.event) {
    case Event::Refresh:
      // The timer is rearmed before the work, so the period runs from the wake and includes the
      // refresh time.
      refresh_timer.expires_after(ctx.options.refresh_period);
      co_await refresh(ctx);
      break;
    case Event::Step:
      step_timer.expires_after(ctx.options.step_period);
      co_await run_step(ctx);
      break;
    case Event::Message: {
      // A receive error is treated as the channel having closed for good.
      if (!*next.message) {
        control_open = false;
        break;
      }
      const AutotuneMsg &msg = **next.message;
      if (std::holds_alternative<Disable>(msg)) {
        log->info("disabling autotune");
        co_await set_autotune_state_flag(ctx);
        co_return;
      }
      const AutotuneAlgorithm algo = std::get<SetAlgorithm>(msg).algo;
      // Switching to AutoFan does not end a hold. Only push_temp_sample releases it.
      if (algo != AutotuneAlgorithm::AutoFan) {
        co_await set_autotune_state_flag(ctx);
      }
      auto stored = co_await set_autotune_algorithm(ctx, algo);
      if (!stored) {
        log->error("{}", stored.error());
      }
      break;
    }
    }
  }
}

} // namespace kestrom::autotune
