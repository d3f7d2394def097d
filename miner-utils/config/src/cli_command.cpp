/*
 * Describes the miner's command line as a fixed table of options and turns that table into help
 * text. The compile-time options table and the positional CONFIG argument form one static
 * CliCommand, returned by miner_cli_command. The parser looks options up in it through find_long
 * and find_short. help_text builds one row per option plus a closing help row, pads the flag
 * column to the widest row, and appends possible values and defaults as notes. program_name picks
 * the name the usage line shows, falling back to the command's own name.
 */
#include "miner_utils/config/cli_command.hpp"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "miner_utils/config/coin.hpp"

namespace miner_utils::config {
namespace {

// The options in the order the help lists them.
constexpr std::array<CliArg, 24> options() {
  using enum CliField;
  using enum CliTakes;
  // Each entry gives the field, long name, short letter ('\0' for none), value name, how the
  // option takes input, default text for the help and help text. The 24 entries fill the array
  // exactly. In this file the default text only feeds the help's note.
  return {{
      {Autostart, "autostart", '\0', "", Flag, "", "Flag for auto starting the miner"},
      {Clk, "clk", '\0', "CLK", Repeated, "", "Hashboards base clock to set in MHz"},
      {Coin, "coin", 'c', "COIN", Value, "", "Specify coin to mine"},
      {Daemon, "daemon", '\0', "", Flag, "", "Flag to run process as a background process"},
      {EncryptedConfig, "encrypted-config", 'e', "", Flag, "", "Encrypt hardware config file"},
      {HwConfigFile, "hw-config-file", '\0', "", Flag, "", "Use hardware config file instead of command line options"},
      {Load, "load", '\0', "LOAD", Value, "", "Chip load level as an integer percentage"},
      {Login, "login", 'l', "LOGIN", Value, "", "Login user"},
      {LogFile, "logfile", '\0', "", Flag, "", "Flag to enable log file"},
      {LogNum, "log-num", '\0', "LOG_NUM", Value, "2", "Number of reboots to track with log files"},
      {LogSize, "log-size", '\0', "LOG_SIZE", Value, "1", "Size of log files in MB"},
      {Pass, "pass", 'p', "PASS", Value, "", "Login Password"},
      {PidFile, "pid_file", '\0', "PID_FILE", Value, "", "File to path to store daemon PID"},
      {Pool, "pool", 'P', "POOL", Value, "", "Stratum pool or http (getWork) connection as URL"},
      {Select, "select", '\0', "SELECT", Value, "7", "Select which hashboard to use. Value is a bitmap"},
      {Setfans, "setfans", 'f', "SETFANS", Value, "100", "Fan speed as a percentage"},
      {UartBaudrate, "uart-baudrate", '\0', "UART_BAUDRATE", Value, "3125000", "Hashboard's UART baudrate in Hz"},
      {UniqueIdWorker, "unique-id-worker", 'u', "", Flag, "", "Flag to append unique ID to worker"},
      {Valtest, "valtest", 'T', "", Flag, "", "Runs chip validation tests and exits"},
      {Vcoclk, "vcoclk", '\0', "VCOCLK", Value, "1200.0", "Hashboard's target VCO clock to set in MHz"},
      {Verbose, "verbose", 'v', "", Count, "", "Sets the level of verbosity"},
      {Version, "version", 'V', "", Flag, "", "Prints version information"},
      {Voltage, "voltage", '\0', "VOLTAGE", Value, "", "Hashboard's voltage to set in mV"},
      {Watchdog, "watchdog", '\0', "", Flag, "", "Flag to enable watchdog keepalive"},
  }};
}

constexpr std::array<CliArg, 24> OPTIONS = options();

// The positional CONFIG entry sits outside the options list, so lookups by flag name never find
// it; the parser applies it to bare words instead.
const CliCommand COMMAND{"Torvane-BM",
                         "0.23.4",
                         {CliField::Config, "", '\0', "CONFIG", CliTakes::Value, "", "Sets the config file to use"},
                         OPTIONS};

// The left column of an option in the help: "  -c, --coin <COIN>" or "      --clk <CLK>".
std::string flags_column(const CliArg &arg) {
  // Options without a short letter get four spaces so the long names line up: 'c' gives "-c, ",
  // none gives "    ".
  const std::string shorts = arg.short_flag != '\0' ? fmt::format("-{}, ", arg.short_flag) : "    ";
  return fmt::format("  {}{}", shorts, display_name(arg));
}

// Extra help text: the coin option lists every accepted coin name, and any option with default
// text shows it, e.g. setfans gets " [default: 100]".
std::string notes(const CliArg &arg) {
  std::string out;
  if (arg.field == CliField::Coin) {
    out += fmt::format(" [possible values: {}]", fmt::join(coin_possible_values(), ", "));
  }
  if (!arg.default_text.empty()) {
    out += fmt::format(" [default: {}]", arg.default_text);
  }
  return out;
}

} // namespace

const CliCommand &miner_cli_command() { return COMMAND; }

// Linear search of the options by long name, giving nullptr on no match, e.g. for "help", which
// the parser handles itself.
const CliArg *find_long(const CliCommand &command, std::string_view name) {
  const auto found = std::ranges::find(command.options, name, &CliArg::long_flag);
  return found == command.options.end() ? nullptr : &*found;
}

const CliArg *find_short(const CliCommand &command, char name) {
  // '\0' is ruled out first because options without a short letter store '\0', and searching for
  // it would match the first of them (autostart).
  if (name == '\0') {
    return nullptr;
  }
  const auto found = std::ranges::find(command.options, name, &CliArg::short_flag);
  return found == command.options.end() ? nullptr : &*found;
}

std::string display_name(const CliArg &arg) {
  // Flag and Count options take no value, so only the long name shows; the others add their value
  // name, e.g. "--coin <COIN>". Error messages use the same text to name an option.
  if (arg.takes == CliTakes::Flag || arg.takes == CliTakes::Count) {
    return fmt::format("--{}", arg.long_flag);
  }
  return fmt::format("--{} <{}>", arg.long_flag, arg.value_name);
}

// Copies coin_values into owned strings in table order; parse_coin_arg casts the index of a match
// to Coin, so this order is also the enum order.
std::vector<std::string> coin_possible_values() {
  std::vector<std::string> names;
  for (const auto name : coin_values) {
    names.emplace_back(name);
  }
  return names;
}

std::string program_name(const CliCommand &command, std::string_view argv0) {
  // Keeps only the last path component of argv[0], e.g. "/usr/bin/miner" gives "miner"; an empty
  // component or one that is not valid UTF-8 falls back to the command name.
  const auto file = std::filesystem::path(argv0).filename().string();
  if (file.empty() || !common::valid_utf8(file)) {
    return std::string(command.name);
  }
  return file;
}

std::string usage_line(std::string_view program) { return fmt::format("Usage: {} [OPTIONS] [CONFIG]", program); }

// Two passes: first all rows are collected, then the widest flags column is found, so every help
// text starts in the same column.
std::string help_text(const CliCommand &command, std::string_view program) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto &arg : command.options) {
    rows.emplace_back(flags_column(arg), fmt::format("{}{}", arg.help, notes(arg)));
  }
  // Added here rather than in the table because the parser handles -h and --help before any table
  // lookup.
  rows.emplace_back("  -h, --help", "Print help");
  std::size_t width = 0;
  for (const auto &row : rows) {
    width = std::max(width, row.first.size());
  }
  const auto positional = fmt::format("[{}]", command.positional.value_name);
  std::string out =
      fmt::format("{}\n\nArguments:\n  {}  {}\n\nOptions:\n", usage_line(program), positional, command.positional.help);
  for (const auto &[flags, text] : rows) {
    // Left-aligns the flags in a field of the computed width, e.g. with width 22 "  -c, --coin
    // <COIN>" (19 characters) gets three spaces before the two-space gap.
    out += fmt::format("{:<{}}  {}\n", flags, width, text);
  }
  return out;
}

} // namespace miner_utils::config
