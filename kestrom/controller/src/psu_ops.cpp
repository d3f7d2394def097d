/*
 * Drives the power supply for the controller: it sets the output voltage with retries, enables and
 * disables the supply, reads its type, firmware and voltage limits, and fills the PSU statistics.
 * Each operation takes ctrl->psu's write lock only around the unit calls and releases it before
 * writing results into the shared store (hw_config, boards, psu_info, psu_stats). The input power
 * figure is not measured. It comes from a linear formula of the first chip's target clock, the
 * current voltage and the hottest fresh board temperature, and is 0.0 when any of the three is
 * missing.
 */
#include "kestrom/controller/psu_ops.hpp"

#include <bit>
#include <expected>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "log.hpp"
#include "platform/blocking.hpp"
#include "platform/path.hpp"

namespace kestrom::controller {
namespace {

namespace asio = boost::asio;
using miner_utils::api::MinerError;
using psu::bitmain::PsuError;

// The estimate's coefficients, by bit pattern, so that no decimal rounding can move them.
const float CLOCK_FACTOR = std::bit_cast<float>(0x4084A794U);   // 4.1454563
const float VOLTAGE_FACTOR = std::bit_cast<float>(0x437D416CU); // 253.25555
const float TEMP_FACTOR = std::bit_cast<float>(0x41D494F0U);    // 26.572723
const float OFFSET = std::bit_cast<float>(0xC5858D57U);         // -4273.6675
// Serves as the starting value of the hottest temperature in estimate_power and, if still
// unchanged after the scan, as the sign that no fresh reading exceeded it.
const float NO_READING = std::bit_cast<float>(0xC3889333U);     // -273.15
// Converts between millivolts and volts.
constexpr float MILLI = 1000.0F;

// Renders a PSU result for the logs: "Ok(())" on success, otherwise "Err(...)" around the error's
// debug text.
std::string result_debug(const std::expected<void, PsuError> &result) {
  return result ? "Ok(())" : fmt::format("Err({})", debug(result.error()));
}

asio::awaitable<void> sleep_ms(std::uint32_t ms) {
  // A wait of zero skips the sleep entirely instead of sleeping a scaled zero.
  if (ms > 0) {
    co_await platform::sleep_for(platform::scaled(std::chrono::milliseconds(ms)));
  }
}

} // namespace

// The error set_psu_voltage returns once all SET_VOLTAGE_TRIES attempts have been refused; the
// message names the voltage and the number of tries.
MinerError voltage_refused(std::uint32_t millivolts) {
  return MinerError(MinerError::Kind::UnknownError,
                    fmt::format("psu refused {}mV {} times", millivolts, SET_VOLTAGE_TRIES));
}

// The terms are added one at a time in float, in this order. Millivolts are turned into volts
// first, so 14000 mV enters the formula as 14.0.
float power_estimate(float clock_mhz, std::uint32_t millivolts, float hottest) {
  const float volts = static_cast<float>(millivolts) / MILLI;
  float a = clock_mhz * CLOCK_FACTOR;
  a = a + volts * VOLTAGE_FACTOR;
  a = a + hottest * TEMP_FACTOR;
  return a + OFFSET;
}

asio::awaitable<std::expected<void, MinerError>>
set_psu_voltage(std::shared_ptr<Controller> ctrl, std::optional<std::uint32_t> millivolts, std::uint32_t settle_ms) {
  const auto start = common::Clock::now();
  std::uint32_t volts_mv = 0;
  // With no voltage requested, the supply's reported maximum is used, read under the read lock.
  if (millivolts) {
    volts_mv = *millivolts;
  } else {
    auto unit = co_await ctrl->psu->read();
    volts_mv = static_cast<std::uint32_t>(unit->vmax());
  }
  std::optional<unsigned> took;
  // Each attempt takes its own write lock, so other supply users can get in between tries. took
  // records the index of the first attempt that succeeded, so 0 means the first try worked.
  for (unsigned count = 0; count < SET_VOLTAGE_TRIES; ++count) {
    log->info("Set voltage to {}mV count {}", volts_mv, count);
    std::expected<void, PsuError> set;
    {
      auto unit = co_await ctrl->psu->write();
      set = co_await unit->set_voltage(volts_mv);
    }
    if (set) {
      took = count;
      break;
    }
    log->info("psu.set_voltage: {}", result_debug(set));
  }
  if (took) {
    log->debug("took {} retries and {} time before set_voltage worked", *took,
               common::duration_debug(common::Clock::now() - start));
  } else {
    log->error("psu.set_voltage({}mV) -> refused {} times, voltage left unrecorded", volts_mv, SET_VOLTAGE_TRIES);
  }
  log->info("psu.set_voltage: - waiting {}ms for voltage to settle", settle_ms);
  // The settle wait happens even when every try was refused, before the error is returned.
  co_await sleep_ms(settle_ms);
  // Only a successful set updates the store, so after a refusal hw_config and the boards keep
  // their previous voltage.
  if (!took) {
    co_return std::unexpected(voltage_refused(volts_mv));
  }
  {
    auto hw = co_await ctrl->data->hw_config.write();
    hw->voltages.current = volts_mv;
  }
  auto boards = co_await ctrl->data->boards.write();
  for (auto &board : *boards) {
    if (board) {
      // For example, 13500 mV is recorded as 13.5 on every present board.
      board->voltage = static_cast<float>(volts_mv) / MILLI;
    }
  }
  co_return std::expected<void, MinerError>();
}

// The result of enable is only logged, never returned, and the settle wait happens either way.
asio::awaitable<void> psu_enable(std::shared_ptr<Controller> ctrl, std::uint32_t settle_ms) {
  std::expected<void, PsuError> enabled;
  {
    auto unit = co_await ctrl->psu->write();
    enabled = co_await unit->enable();
  }
  log->info("psu.enable: {} - waiting {}ms for voltage to settle", result_debug(enabled), settle_ms);
  co_await sleep_ms(settle_ms);
}

// Each field is read under a fresh write lock, and a failed type or firmware query is stored as 0.
// The finished record then replaces psu_info as a whole.
asio::awaitable<void> read_psu_info(std::shared_ptr<Controller> ctrl) {
  miner_utils::api::PsuInfo info;
  {
    auto unit = co_await ctrl->psu->write();
    info.psu_type = (co_await unit->get_psu_type()).value_or(0);
  }
  {
    auto unit = co_await ctrl->psu->write();
    info.fw = (co_await unit->get_psu_fw()).value_or(0);
  }
  {
    auto unit = co_await ctrl->psu->write();
    info.min_vout = static_cast<std::uint32_t>(unit->vmin());
    info.max_vout = static_cast<std::uint32_t>(unit->vmax());
  }
  auto slot = co_await ctrl->data->psu_info.write();
  *slot = info;
}

asio::awaitable<void> update_psu_stats(std::shared_ptr<Controller> ctrl) {
  // The psu write lock stays held for the whole update, including the estimate_power call, which
  // reads hw_config and boards.
  auto unit = co_await ctrl->psu->write();
  std::uint32_t target = 0;
  {
    auto hw = co_await ctrl->data->hw_config.read();
    target = hw->voltages.target;
  }
  auto stats = co_await ctrl->data->psu_stats.write();
  stats->input_voltage = 0.0F;
  // Like the other values the unit cannot give, an output voltage it did not report is 0.0: the
  // target in its place would pass for a measurement.
  const auto read = co_await unit->get_voltage();
  // For example, a reading of 12500 mV is stored as 12.5.
  stats->output_voltage = read ? *read / MILLI : 0.0F;
  stats->input_current = 0.0F;
  stats->output_current = 0.0F;
  stats->input_power = co_await estimate_power(ctrl);
  // output_current was set to 0.0 just above, so this product comes out 0.0.
  stats->output_power = stats->output_voltage * stats->output_current;
  stats->target_voltage = target;
}

asio::awaitable<void> psu_disable(std::shared_ptr<Controller> ctrl) {
  std::expected<void, PsuError> disabled;
  {
    auto unit = co_await ctrl->psu->write();
    disabled = co_await unit->disable();
  }
  log->debug("psu.disable: {}", result_debug(disabled));
  // Unlike enable, this waits the fixed DISABLE_PAUSE, scaled, and the result of disable is only
  // logged.
  co_await platform::sleep_for(platform::scaled(DISABLE_PAUSE));
}

asio::awaitable<float> estimate_power(std::shared_ptr<Controller> ctrl) {
  auto hw = co_await ctrl->data->hw_config.read();
  std::optional<float> clock;
  // The clock is the target of the first chip on the first board in core_clk; an empty list at
  // either level leaves it unset.
  if (!hw->core_clk.empty() && !hw->core_clk.front().empty()) {
    clock = hw->core_clk.front().front().target;
  }
  float hottest = NO_READING;
  const auto now = common::Clock::now();
  auto boards = co_await ctrl->data->boards.read();
  for (const auto &board : *boards) {
    if (!board) {
      continue;
    }
    for (const auto t : miner_utils::data::fresh_temps(*board, now)) {
      // Only fresh temperatures from present boards count, and one equal to NO_READING never
      // replaces it.
      if (t && *t > hottest) {
        hottest = *t;
      }
    }
  }
  // If any input is missing, the estimate is 0.0. A hottest value still equal to NO_READING means
  // no fresh reading exceeded it.
  if (!clock || !hw->voltages.current || hottest == NO_READING) {
    co_return 0.0F;
  }
  co_return power_estimate(*clock, *hw->voltages.current, hottest);
}

} // namespace kestrom::controller
