#pragma once
// The declaration of the daemon's command line: one positional and 24 options, in the order
// of the fields of `MinerCLI`, with their flags, value names, defaults and help texts.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace miner_utils::config {

// One per field of `MinerCLI`, in field order.
enum class CliField {
  Autostart,
  Clk,
  Coin,
  Config,
  Daemon,
  EncryptedConfig,
  HwConfigFile,
  Load,
  Login,
  LogFile,
  LogNum,
  LogSize,
  Pass,
  PidFile,
  Pool,
  Select,
  Setfans,
  UartBaudrate,
  UniqueIdWorker,
  Valtest,
  Vcoclk,
  Verbose,
  Version,
  Voltage,
  Watchdog,
};

enum class CliTakes {
  Flag,     // no value; at most once
  Count,    // no value; each occurrence adds one
  Value,    // one value; at most once
  Repeated, // one value per occurrence; values append
};

struct CliArg {
  CliField field;
  std::string_view long_flag; // without "--"; empty for the positional
  char short_flag;            // '\0' when there is none
  std::string_view value_name;
  CliTakes takes;
  std::string_view default_text; // empty when the option has no default
  std::string_view help;
  bool ignore_case = false; // only for values with a list of possible ones
};

struct CliCommand {
  std::string_view name;
  std::string_view version;
  CliArg positional;
  std::span<const CliArg> options;
};

// The daemon's command; a static table, built without side effects.
[[nodiscard]] const CliCommand &miner_cli_command();

[[nodiscard]] const CliArg *find_long(const CliCommand &command, std::string_view name);
[[nodiscard]] const CliArg *find_short(const CliCommand &command, char name);

// The option as messages show it: "--load <LOAD>", or "--daemon" for a flag.
[[nodiscard]] std::string display_name(const CliArg &arg);

// The command-line names of every `Coin`, in order.
[[nodiscard]] std::vector<std::string> coin_possible_values();

// The name the usage line shows: the last path component of the program's first argument,
// or the command's name when there is none or it is not UTF-8.
[[nodiscard]] std::string program_name(const CliCommand &command, std::string_view argv0);

// "Usage: NAME [OPTIONS] [CONFIG]".
[[nodiscard]] std::string usage_line(std::string_view program);

// What --help prints.
[[nodiscard]] std::string help_text(const CliCommand &command, std::string_view program);

} // namespace miner_utils::config
