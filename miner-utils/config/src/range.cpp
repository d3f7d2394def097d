#include "miner_utils/data/range.hpp"

#include <cmath>

#include "common/log.hpp"

namespace miner_utils::data {
namespace {

const common::Log data_log{"miner_utils::data"};

// Truncates towards zero; negative values and NaN give 0, values past the range the maximum.
std::uint32_t to_u32(float value) {
  if (std::isnan(value) || value <= 0.0F) {
    return 0;
  }
  if (value >= 4294967296.0F) {
    return UINT32_MAX;
  }
  return static_cast<std::uint32_t>(value);
}

// c, c ± step, ... up to the last value not past t, then t. Stops before stepping past t, so a
// ramp down to a target below one step never wraps below zero.
std::vector<std::uint32_t> steps(std::uint32_t c, std::uint32_t t, std::uint32_t step) {
  std::vector<std::uint32_t> out;
  if (c <= t) {
    for (std::uint64_t v = c; v <= t; v += step) {
      out.push_back(static_cast<std::uint32_t>(v));
    }
  } else {
    for (std::uint32_t v = c;; v -= step) {
      out.push_back(v);
      if (v - t < step) {
        break;
      }
    }
  }
  out.push_back(t);
  return out;
}

} // namespace

std::vector<std::uint32_t> get_range(const config::Clocks &clocks) {
  data_log->debug("get_range: {}", config::debug(clocks));
  if (!clocks.current) {
    return {to_u32(clocks.target)};
  }
  const float current = *clocks.current;
  if (current == clocks.target) {
    return {};
  }
  if (std::isnan(current) || std::isnan(clocks.target)) {
    return {to_u32(clocks.target)};
  }
  const std::uint32_t c = to_u32(current);
  const std::uint32_t t = to_u32(clocks.target);
  // Truncation keeps the order of the f32 values, so the direction agrees with them.
  return steps(c, t, 5);
}

std::vector<std::uint32_t> get_range(const config::Voltages &voltages) {
  data_log->debug("get_range: {}", config::debug(voltages));
  if (!voltages.current || *voltages.current == voltages.target) {
    return {voltages.target};
  }
  return steps(*voltages.current, voltages.target, 100);
}

} // namespace miner_utils::data
