/*
 * Builds the debug texts of TestResultData and CoinInfo in the form "Name { field: value, ... }".
 * Optional values print as Some(x) or None and lists as [a, b]. Floats pass through
 * lib::plain_decimal_point, and a StratumConfig through config::debug.
 */
#include "miner_utils/api/records.hpp"

#include <fmt/format.h>

#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::api {
namespace {

// Joins item texts with ", " inside brackets. For example, {true, false} gives "[true, false]",
// and an empty vector gives "[]".
template <typename T, typename F> std::string debug_list(const std::vector<T> &items, F item_text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i > 0 ? ", " : "";
    out += item_text(items[i]);
  }
  return out + "]";
}

template <typename T, typename F> std::string debug_option(const std::optional<T> &value, F value_text) {
  return value ? fmt::format("Some({})", value_text(*value)) : std::string("None");
}

std::string f32_text(float v) { return lib::plain_decimal_point(v); }
std::string f32_list(const std::vector<float> &v) { return debug_list(v, f32_text); }
std::string bool_text(bool b) { return b ? "true" : "false"; }
std::string bool_list(const std::vector<bool> &v) { return debug_list(v, bool_text); }
std::string u32_text(std::uint32_t v) { return std::to_string(v); }

} // namespace

std::string debug(const TestResultData &r) {
  // The doubled braces are fmt's escape for literal '{' and '}'.
  return fmt::format(
      "TestResultData {{ id: {}, num_chips: {}, pass_rate: {}, temps: {}, voltages: {}, pll_status: {} }}",
      debug_option(r.id, u32_text), debug_option(r.num_chips, u32_text), debug_option(r.pass_rate, f32_text),
      debug_option(r.temps, f32_list), debug_option(r.voltages, f32_list), debug_option(r.pll_status, bool_list));
}

std::string debug(const CoinInfo &info) {
  // Wraps config::debug in a lambda so that debug_list can take it as a plain callable.
  const auto entry = [](const config::StratumConfig &c) { return config::debug(c); };
  return fmt::format("CoinInfo {{ coin: {}, stratum_configs: {}, unique_id: {} }}", config::coin_name(info.coin),
                     debug_list(info.stratum_configs, entry), debug_option(info.unique_id, bool_text));
}

} // namespace miner_utils::api
