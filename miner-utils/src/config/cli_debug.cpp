/*
 * Renders a MinerCLI as multi-line debug text, one "name: value," line per field between "MinerCLI
 * {" and "}". Optional fields appear as None or as a Some( ... ) block, and float lists appear as
 * bracketed lines. Nesting works by re-indenting: each helper builds its own block with four-space
 * inner lines, and indent pushes every line after the first four spaces deeper when that block
 * sits inside another. The password text itself never appears.
 */
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "miner_utils/config/cli_parser.hpp"
#include "miner_utils/lib/float_text.hpp"

namespace miner_utils::config {
namespace {

// Pieces of the multi-line record layout: one field per line, nested values indented by four.
std::string indent(const std::string &text) {
  // Only text after a newline is shifted, because the first line continues whatever it is appended
  // to. For example, "Some(\n    5,\n)" becomes "Some(\n        5,\n    )".
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') {
      out += "    ";
    }
  }
  return out;
}

template <typename T> std::string some(const std::optional<T> &value, auto show) {
  if (!value) {
    return "None";
  }
  return fmt::format("Some(\n    {},\n)", indent(show(*value)));
}

std::string list(const std::vector<float> &values) {
  if (values.empty()) {
    return "[]";
  }
  std::string out = "[\n";
  for (const float v : values) {
    out += fmt::format("    {},\n", lib::plain_decimal_point(v));
  }
  return out + "]";
}

std::string flag(bool value) { return value ? "true" : "false"; }
std::string quoted(const std::string &text) { return common::debug_quote(text); }
std::string number(auto value) { return fmt::format("{}", value); }

} // namespace

std::string debug(const MinerCLI &cli) {
  // The password is swapped for a fixed mask before formatting, so the output shows only whether
  // cli.pass was set.
  const std::optional<std::string> pass = cli.pass ? std::optional<std::string>("***") : std::nullopt;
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
  std::string out = "MinerCLI {\n";
  for (const auto &[name, value] : fields) {
    // Each value is indented again so its inner lines sit under the field line; load = 5 prints "
    // load: Some(\n        5,\n    ),".
    out += fmt::format("    {}: {},\n", name, indent(value));
  }
  return out + "}";
}

} // namespace miner_utils::config
