#pragma once
// Parsing the daemon's command line into `MinerCLI`.
//
// Words are taken left to right. "--name" or "--name=value" is a long flag; "-abc" is a run of
// short flags, where an option that takes a value takes the rest of the word. Otherwise an
// option takes the next word, unless that word begins with "-" (a lone "-" is an ordinary
// word): a value that begins with "-" must follow "=". "--" ends the options. Any other word
// is the positional CONFIG. Values are converted as they are matched, so the first bad word
// from the left is the one reported. "-h"/"--help" and "-V"/"--version" stop where they stand.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "miner_utils/config/cli.hpp"
#include "miner_utils/config/cli_command.hpp"
#include "miner_utils/config/coin.hpp"

namespace miner_utils::config {

struct CliError {
  enum class Kind {
    UnexpectedArgument, // an undeclared flag or a second positional: `value` is the word
    ValueRequired,      // `option` has no value
    InvalidValue,       // `value` does not convert for `option`; `reason` may tell why
    UsedMultipleTimes,  // `option` given twice
    UnexpectedValue,    // `value` given to the flag `option` after "="
    InvalidUtf8,        // a text value that is not UTF-8
  };
  Kind kind;
  std::string value;
  std::string option;
  std::string reason;
  // For an option with a fixed list of values, shown under the error line.
  std::vector<std::string> possible_values;
};

[[nodiscard]] std::string debug(const CliError &e);

// What stderr shows for `e`: the error line, the possible values, the usage line and a hint.
[[nodiscard]] std::string error_message(const CliError &e, std::string_view program);

// A parse that ends the process instead of returning a record: help or version on stdout
// with status 0, or an error message on stderr with status 2.
struct CliExit {
  int status;
  std::string out;
  std::string err;
};

// `args[0]` is the program's name as started; it is not matched.
[[nodiscard]] std::expected<MinerCLI, CliExit> parse_miner_cli(std::span<const std::string> args);

// The process start-up's parse: returns the record, or prints and ends the process.
[[nodiscard]] MinerCLI from_arg_matches(int argc, const char *const *argv);

// The value of `--coin`: a command-line name of `Coin`, compared byte for byte unless `arg`
// ignores case (then only A-Z fold).
[[nodiscard]] std::expected<Coin, CliError> parse_coin_arg(const CliArg &arg, std::string_view raw);

// Multi-line, every field in order. The pool password is shown masked: log files are served
// to anyone who can reach the API.
[[nodiscard]] std::string debug(const MinerCLI &cli);

} // namespace miner_utils::config

template <> struct fmt::formatter<miner_utils::config::CliError> : fmt::formatter<std::string_view> {
  format_context::iterator format(const miner_utils::config::CliError &e, format_context &ctx) const;
};
