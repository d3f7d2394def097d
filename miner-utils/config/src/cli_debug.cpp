/*
 * Renders a parsed MinerCLI as a named record of field/value text for logging, one entry per
 * field. Optional fields go through some, flags through flag and numbers through number. The
 * password is swapped for the mask before formatting, so its text never reaches the output.
 */
#include <optional>
#include <string>
#include <vector>

#include "miner_utils/config/cli_parser.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/lib/float_text.hpp"
#include "record_debug.hpp"

namespace miner_utils::config {

using namespace record_debug;

std::string debug(const MinerCLI &cli) {
  // Only whether a password was given survives: a set pass becomes the mask, and an unset one
  // stays empty so it still shows as absent.
  const std::optional<std::string> pass = cli.pass ? std::optional<std::string>(PASSWORD_MASK) : std::nullopt;
  // Entries use the struct's field names rather than the command-line spellings, e.g. log_file
  // rather than logfile.
  const std::vector<std::pair<std::string_view, std::string>> fields{
      {"autostart", flag(cli.autostart)},
      {"clk", some(cli.clk, list)},
      {"coin", some(cli.coin, [](Coin c) { return std::string(coin_name(c)); })},
      {"config", some(cli.config, quoted)},
      {"daemon", flag(cli.daemon)},
      {"encrypted_config", flag(cli.encrypted_config)},
      {"hw_config_file", flag(cli.hw_config_file)},
      {"load", some(cli.load, [](auto v) { return number(v); })},
      {"login", some(cli.login, quoted)},
      {"log_file", flag(cli.log_file)},
      {"log_num", number(cli.log_num)},
      {"log_size", number(cli.log_size)},
      {"pass", some(pass, quoted)},
      {"pid_file", some(cli.pid_file, quoted)},
      {"pool", some(cli.pool, quoted)},
      {"select", number(cli.select)},
      {"setfans", number(cli.setfans)},
      {"uart_baudrate", number(cli.uart_baudrate)},
      {"unique_id_worker", flag(cli.unique_id_worker)},
      {"valtest", flag(cli.valtest)},
      {"vcoclk", lib::plain_decimal_point(cli.vcoclk)},
      {"verbose", number(cli.verbose)},
      {"version", flag(cli.version)},
      {"voltage", some(cli.voltage, [](auto v) { return number(v); })},
      {"watchdog", flag(cli.watchdog)},
  };
  return record("MinerCLI", fields);
}

} // namespace miner_utils::config
