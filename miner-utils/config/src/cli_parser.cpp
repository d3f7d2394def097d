/*
 * Parses the miner's command-line words against the static option table into a MinerCLI, or into a
 * stop: an error, a help request or a version request. Parser walks the words once with a cursor
 * that option handlers may advance to consume a following value. Long flags, runs of short flags
 * and bare words each have their own handler, and all meet in occurrence, which checks repeats,
 * rejects values on flags and converts values through set_value. parse_miner_cli turns a stop into
 * a CliExit carrying an exit status and output text, and from_arg_matches prints it and ends the
 * process.
 */
#include "miner_utils/config/cli_parser.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <variant>

#include "common/utf8.hpp"
#include "miner_utils/lib/number_text.hpp"

namespace miner_utils::config {
namespace {

using Kind = CliError::Kind;

// WORD_MAX is the largest size_t, so on a 32-bit target it equals U32_MAX.
constexpr std::uint64_t WORD_MAX = std::numeric_limits<std::size_t>::max();
constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Load is a percentage, so values above 100 are refused after parsing.
constexpr std::uint64_t LOAD_MAX = 100;

// Markers that end parsing early without being errors; parse_miner_cli turns each into exit status
// 0.
struct ShowHelp {};
struct ShowVersion {};
using Stop = std::variant<CliError, ShowHelp, ShowVersion>;

CliError invalid_value(const CliArg &arg, std::string_view raw, std::string reason) {
  // The raw text is converted lossily, so the error can still show a value that is not valid
  // UTF-8.
  return {Kind::InvalidValue, common::utf8_lossy(raw), display_name(arg), std::move(reason), {}};
}

// A conversion's reason becomes the option's invalid-value error.
template <typename T>
std::expected<T, CliError> for_option(const CliArg &arg, std::string_view raw, std::expected<T, std::string> value) {
  // A conversion's plain reason becomes an InvalidValue naming both the option and the raw value.
  if (!value) {
    return std::unexpected(invalid_value(arg, raw, std::move(value.error())));
  }
  return *value;
}

std::expected<std::uint64_t, CliError> to_unsigned(const CliArg &arg, std::string_view raw, std::uint64_t max) {
  return for_option(arg, raw, lib::parse_unsigned(raw, max));
}

std::expected<float, CliError> to_float(const CliArg &arg, std::string_view raw) {
  return for_option(arg, raw, lib::parse_float(raw));
}

std::expected<std::string, CliError> to_text(std::string_view raw) {
  // Text fields must be valid UTF-8. A failure is InvalidUtf8 with no option or value named,
  // unlike number errors.
  if (!common::valid_utf8(raw)) {
    return std::unexpected(CliError{Kind::InvalidUtf8, {}, {}, {}, {}});
  }
  return std::string(raw);
}

std::expected<std::uint64_t, CliError> to_load(const CliArg &arg, std::string_view raw) {
  // Parsed against the 32-bit limit first, so "300" passes parse_unsigned and then fails here with
  // the reason "300 is not in 0..=100".
  auto value = to_unsigned(arg, raw, U32_MAX);
  if (value && *value > LOAD_MAX) {
    return std::unexpected(invalid_value(arg, raw, fmt::format("{} is not in 0..={}", *value, LOAD_MAX)));
  }
  return value;
}

// Stores a converted value in `field`.
template <typename T, typename Field>
std::expected<void, CliError> store(std::expected<T, CliError> value, Field &field) {
  // On failure the field is left untouched; on success the value is cast to the field's type,
  // which also sets an optional field.
  if (!value) {
    return std::unexpected(std::move(value.error()));
  }
  field = static_cast<Field>(std::move(*value));
  return {};
}

// Stores one value of a value-taking option.
std::expected<void, CliError> set_value(MinerCLI &cli, const CliArg &arg, std::string_view raw) {
  // Each value option has its own conversion and limit. Flags and Count options never reach here,
  // so default does nothing.
  switch (arg.field) {
  case CliField::Clk: {
    auto clock = to_float(arg, raw);
    if (!clock) {
      return std::unexpected(std::move(clock.error()));
    }
    // clk is the Repeated option: the first value creates the list and each later one appends,
    // e.g. --clk 500 --clk 525 gives [500, 525].
    if (!cli.clk) {
      cli.clk.emplace();
    }
    cli.clk->push_back(*clock);
    return {};
  }
  case CliField::Coin: return store(parse_coin_arg(arg, raw), cli.coin);
  case CliField::Config: return store(to_text(raw), cli.config);
  case CliField::Load: return store(to_load(arg, raw), cli.load);
  case CliField::Login: return store(to_text(raw), cli.login);
  case CliField::LogNum: return store(to_unsigned(arg, raw, WORD_MAX), cli.log_num);
  case CliField::LogSize: return store(to_unsigned(arg, raw, std::numeric_limits<std::uint64_t>::max()), cli.log_size);
  case CliField::Pass: return store(to_text(raw), cli.pass);
  case CliField::PidFile: return store(to_text(raw), cli.pid_file);
  case CliField::Pool: return store(to_text(raw), cli.pool);
  case CliField::Select: return store(to_unsigned(arg, raw, WORD_MAX), cli.select);
  case CliField::Setfans: return store(to_unsigned(arg, raw, U32_MAX), cli.setfans);
  case CliField::UartBaudrate: return store(to_unsigned(arg, raw, U32_MAX), cli.uart_baudrate);
  case CliField::Vcoclk: return store(to_float(arg, raw), cli.vcoclk);
  case CliField::Voltage: return store(to_unsigned(arg, raw, WORD_MAX), cli.voltage);
  default: return {};
  }
}

// Records one occurrence of a flag.
void set_flag(MinerCLI &cli, CliField field) {
  // verbose counts occurrences, so -vvv raises it by three. Every other flag just becomes true,
  // since occurrence lets each one through only once.
  switch (field) {
  case CliField::Autostart: cli.autostart = true; break;
  case CliField::Daemon: cli.daemon = true; break;
  case CliField::EncryptedConfig: cli.encrypted_config = true; break;
  case CliField::HwConfigFile: cli.hw_config_file = true; break;
  case CliField::LogFile: cli.log_file = true; break;
  case CliField::UniqueIdWorker: cli.unique_id_worker = true; break;
  case CliField::Valtest: cli.valtest = true; break;
  case CliField::Verbose: ++cli.verbose; break;
  case CliField::Watchdog: cli.watchdog = true; break;
  default: break;
  }
}

// A lone "-" is not a flag, so it is handled as a bare word.
bool starts_flag(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// The first flag a word names, as an error shows it: "--name" without its value, "-x" for a run.
std::string first_flag(std::string_view word) {
  // For a long flag everything from '=' on is dropped, so "--pool=x" shows as "--pool".
  if (word.starts_with("--")) {
    return common::utf8_lossy(word.substr(0, word.find('=')));
  }
  // For a short run only the first character is kept, stepping over a whole UTF-8 sequence so a
  // multibyte character is not split: "-zq" shows as "-z".
  const auto step = common::utf8_step(word.substr(1));
  return fmt::format("-{}", common::utf8_lossy(word.substr(1, step.length)));
}

// Holds the word cursor, the options already seen and the MinerCLI being filled. cli_ and seen_
// start empty and only grow, so one Parser serves one parse.
class Parser {
public:
  Parser(const CliCommand &command, std::span<const std::string> words) : command_(command), words_(words) {}

  // Words are read left to right. A handler may consume the next word as a value by advancing
  // next_, and the first stop ends the parse.
  std::expected<MinerCLI, Stop> run() {
    bool options_ended = false;
    for (next_ = 0; next_ < words_.size();) {
      const std::string_view word = words_[next_++];
      std::optional<Stop> stop;
      // After "--" every word is positional, even one that starts with '-'.
      if (options_ended || !starts_flag(word)) {
        stop = positional(word);
      } else if (word == "--") {
        options_ended = true;
      } else if (word.starts_with("--")) {
        stop = long_flag(word.substr(2));
      } else {
        stop = short_flags(word.substr(1));
      }
      if (stop) {
        return std::unexpected(std::move(*stop));
      }
    }
    return cli_;
  }

private:
  std::optional<Stop> positional(std::string_view word) {
    // Only the first bare word becomes the config path; any later bare word is an
    // UnexpectedArgument.
    if (cli_.config) {
      return CliError{Kind::UnexpectedArgument, common::utf8_lossy(word), {}, {}, {}};
    }
    return apply(command_.positional, word);
  }

  std::optional<Stop> long_flag(std::string_view body) {
    // The name ends at the first '=', and the rest is an attached value, which may be empty:
    // "--pool=" attaches "".
    const auto equals = body.find('=');
    const auto name = body.substr(0, equals);
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(body.substr(equals + 1));
    // help is checked before the lookup because it is not in the table; "--help=x" falls through
    // to an UnexpectedValue error.
    if (name == "help" && !value) {
      return ShowHelp{};
    }
    const CliArg *arg = find_long(command_, name);
    if (arg == nullptr) {
      if (name == "help") {
        return CliError{Kind::UnexpectedValue, common::utf8_lossy(*value), "--help", {}, {}};
      }
      return CliError{Kind::UnexpectedArgument, common::utf8_lossy(fmt::format("--{}", name)), {}, {}, {}};
    }
    return occurrence(*arg, value);
  }

  std::optional<Stop> short_flags(std::string_view run) {
    // In a run such as "-uvc btc", each flag letter is applied in turn. The first value-taking
    // letter ends the run and takes the rest of the word ("-cbtc") or else the next word.
    for (std::size_t i = 0; i < run.size(); ++i) {
      const char name = run[i];
      const auto rest = run.substr(i + 1);
      if (name == 'h') {
        return ShowHelp{};
      }
      const CliArg *arg = find_short(command_, name);
      if (arg == nullptr) {
        // An unknown letter is reported from that letter on, trimmed by first_flag to one
        // character.
        return CliError{Kind::UnexpectedArgument, first_flag(fmt::format("-{}", run.substr(i))), {}, {}, {}};
      }
      if (arg->takes == CliTakes::Value || arg->takes == CliTakes::Repeated) {
        return occurrence(*arg, rest.empty() ? std::nullopt : std::optional(rest));
      }
      // A flag letter followed by '=' attaches the rest, which occurrence then rejects: "-u=1" is
      // an UnexpectedValue.
      if (rest.starts_with('=')) {
        return occurrence(*arg, rest.substr(1));
      }
      // A stop from a flag, such as a repeat or the version request, ends the run at once.
      if (auto stop = occurrence(*arg, std::nullopt)) {
        return stop;
      }
    }
    return std::nullopt;
  }

  // One occurrence of a declared option, with the value attached to its word if any.
  std::optional<Stop> occurrence(const CliArg &arg, std::optional<std::string_view> attached) {
    // Version is handled before the repeat check, so it stops parsing as soon as it appears and
    // never counts as seen.
    if (arg.field == CliField::Version) {
      if (attached) {
        return CliError{Kind::UnexpectedValue, common::utf8_lossy(*attached), display_name(arg), {}, {}};
      }
      return ShowVersion{};
    }
    // Repeated and Count options may appear any number of times; every other option is allowed
    // once, tracked by field in seen_.
    if (arg.takes != CliTakes::Repeated && arg.takes != CliTakes::Count && !seen_.insert(arg.field).second) {
      return CliError{Kind::UsedMultipleTimes, {}, display_name(arg), {}, {}};
    }
    if (arg.takes == CliTakes::Flag || arg.takes == CliTakes::Count) {
      if (attached) {
        return CliError{Kind::UnexpectedValue, common::utf8_lossy(*attached), display_name(arg), {}, {}};
      }
      set_flag(cli_, arg.field);
      return std::nullopt;
    }
    // An attached value wins. Otherwise the next word is taken unless it starts a flag, so "--pool
    // -x" is a missing value, while a lone "-" is accepted as the value.
    if (attached) {
      return apply(arg, *attached);
    }
    if (next_ < words_.size() && !starts_flag(words_[next_])) {
      return apply(arg, words_[next_++]);
    }
    return missing_value(arg);
  }

  // The option's value is missing: the last word, "--", or a flag follows. An undeclared flag
  // is reported as itself, since that word is the one the user got wrong.
  std::optional<Stop> missing_value(const CliArg &arg) {
    // For example, "--pool --bogus" reports unexpected argument '--bogus', while "--pool --login
    // x" reports that --pool needs a value.
    if (next_ < words_.size() && words_[next_] != "--" && !declared(words_[next_])) {
      return CliError{Kind::UnexpectedArgument, first_flag(words_[next_]), {}, {}, {}};
    }
    CliError e{Kind::ValueRequired, {}, display_name(arg), {}, {}};
    // For coin the error also carries the accepted names, shown under the message.
    if (arg.field == CliField::Coin) {
      e.possible_values = coin_possible_values();
    }
    return e;
  }

  bool declared(std::string_view word) const {
    if (word.starts_with("--")) {
      // Only called when the word starts a flag, so word[1] exists below. With no '=', find gives
      // npos, npos - 2 still exceeds the length, and substr takes the whole name.
      const auto name = word.substr(2, word.find('=') - 2);
      return name == "help" || find_long(command_, name) != nullptr;
    }
    // Short runs are judged by their first letter only, with 'h' counted as declared since the
    // parser handles it itself.
    return word[1] == 'h' || find_short(command_, word[1]) != nullptr;
  }

  std::optional<Stop> apply(const CliArg &arg, std::string_view raw) {
    // Converts and stores one value, turning a failed conversion into a stop.
    auto done = set_value(cli_, arg, raw);
    if (!done) {
      return std::move(done.error());
    }
    return std::nullopt;
  }

  const CliCommand &command_;
  std::span<const std::string> words_;
  // Index of the next unread word; occurrence advances it when it takes a following word as a
  // value.
  std::size_t next_ = 0;
  // Fields of once-only options already used.
  std::set<CliField> seen_;
  MinerCLI cli_;
};

} // namespace

// Matches the whole word against each coin name, so a prefix never matches. A match at index i is
// cast to Coin; no match gives an InvalidValue with no reason but with the possible values
// attached.
std::expected<Coin, CliError> parse_coin_arg(const CliArg &arg, std::string_view raw) {
  const auto fold = [&](unsigned char c) {
    // Only ASCII A-Z is folded, and only when the option sets ignore_case.
    return arg.ignore_case && c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  };
  const auto same = [&](std::string_view name) {
    return name.size() == raw.size() && std::equal(name.begin(), name.end(), raw.begin(), [&](char a, char b) {
             return fold(static_cast<unsigned char>(a)) == fold(static_cast<unsigned char>(b));
           });
  };
  for (std::size_t i = 0; i < coin_values.size(); ++i) {
    if (same(coin_values[i])) {
      return static_cast<Coin>(i);
    }
  }
  auto e = invalid_value(arg, raw, {});
  e.possible_values = coin_possible_values();
  return std::unexpected(std::move(e));
}

std::expected<MinerCLI, CliExit> parse_miner_cli(std::span<const std::string> args) {
  const auto &command = miner_cli_command();
  // args[0] is only the program path, used to name the program in help and errors; the remaining
  // words are parsed, and an empty args parses as no words.
  const auto program = program_name(command, args.empty() ? std::string_view{} : std::string_view(args.front()));
  auto parsed = Parser(command, args.empty() ? args : args.subspan(1)).run();
  if (parsed) {
    return std::move(*parsed);
  }
  // Help and version exit with status 0 and text for stdout; errors exit with status 2 and text
  // for stderr.
  return std::unexpected(std::visit(
      [&](const auto &stop) {
        using T = std::decay_t<decltype(stop)>;
        if constexpr (std::is_same_v<T, ShowHelp>) {
          return CliExit{0, help_text(command, program), {}};
        } else if constexpr (std::is_same_v<T, ShowVersion>) {
          return CliExit{0, fmt::format("{} {}\n", command.name, command.version), {}};
        } else {
          return CliExit{2, {}, error_message(stop, program)};
        }
      },
      parsed.error()));
}

MinerCLI from_arg_matches(int argc, const char *const *argv) {
  // Copies argv into owned strings for the parser. On a stop it writes both streams, flushes
  // stdout and ends the process with the stop's status, so it only ever returns a successful
  // parse.
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_miner_cli(args);
  if (parsed) {
    return std::move(*parsed);
  }
  std::fputs(parsed.error().out.c_str(), stdout);
  std::fputs(parsed.error().err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(parsed.error().status);
}

} // namespace miner_utils::config
