/*
 * Builds the multi-line debug text of a GlobalConfig from the record_debug helpers, with one field
 * per line and each stratum entry as its own nested record. Every entry's password is shown as
 * PASSWORD_MASK instead of its stored text.
 */
#include <string>
#include <vector>

#include "miner_utils/config/global_config.hpp"
#include "record_debug.hpp"

namespace miner_utils::config {

using namespace record_debug;

std::string debug_pretty(const GlobalConfig &config) {
  std::string pools = "[]";
  if (!config.stratum_configs.empty()) {
    pools = "[\n";
    for (const auto &entry : config.stratum_configs) {
      const std::string one = record("StratumConfig", {{"pool", quoted(entry.pool)},
                                                       {"login", quoted(entry.login)},
                                                       {"password", quoted(std::string(PASSWORD_MASK))}});
      // indent shifts the record's inner lines by four so they sit under the entry, and record()
      // indents the whole list once more.
      pools += fmt::format("    {},\n", indent(one));
    }
    pools += "]";
  }
  // number is a function template and cannot be passed by name, so it is wrapped in a lambda,
  // while flag and quoted are plain functions and are passed directly.
  return record("GlobalConfig", {
                                    {"coin", std::string(coin_name(config.coin))},
                                    {"stratum_configs", pools},
                                    {"api_port", some(config.api_port, [](auto v) { return number(v); })},
                                    {"unique_worker_id", some(config.unique_worker_id, flag)},
                                    {"path", some(config.path, quoted)},
                                    {"autotune", flag(config.autotune)},
                                    {"sc_index", number(config.sc_index)},
                                });
}

} // namespace miner_utils::config
