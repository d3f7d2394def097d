/*
 * Tests the command-line parser: parse_miner_cli takes the words with the program path first and
 * returns a MinerCLI or a CliExit with an exit status and the texts for stdout and stderr. Errors
 * give status 2 with the message, a usage line and a hint on stderr; help and version give status
 * 0 with their text on stdout. The help and default-text tests walk miner_cli_command().options.
 * The last test checks that from_arg_matches ends the process on those exits and returns the
 * parsed options otherwise.
 */
#include "miner_utils/config/cli_parser.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace miner_utils::config {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

std::expected<MinerCLI, CliExit> parse(std::vector<std::string> words) {
  // The parser takes the first word as the program path, so tests add one before their own words.
  words.insert(words.begin(), "/usr/bin/kestrom");
  return parse_miner_cli(words);
}

// The error line of a failed parse, and the line after it.
std::string error_lines(const std::vector<std::string> &words) {
  const auto parsed = parse(words);
  if (parsed) {
    return "<parsed>";
  }
  // Every error exits with status 2 and prints nothing to stdout.
  EXPECT_EQ(parsed.error().status, 2);
  EXPECT_EQ(parsed.error().out, "");
  const auto &err = parsed.error().err;
  // The usage block follows the first blank line; with no blank line, npos keeps the whole text.
  const auto blank = err.find("\n\n");
  return err.substr(0, blank);
}

TEST(CliParser, NoArgumentsGiveTheDefaults) {
  const auto cli = parse({});
  ASSERT_TRUE(cli);
  EXPECT_FALSE(cli->autostart || cli->daemon || cli->encrypted_config || cli->hw_config_file || cli->log_file ||
               cli->unique_id_worker || cli->valtest || cli->version || cli->watchdog);
  EXPECT_FALSE(cli->clk || cli->coin || cli->config || cli->load || cli->login || cli->pass || cli->pid_file ||
               cli->pool || cli->voltage);
  // These are the numeric defaults that DefaultTextsMatchTheRecord compares with the help's
  // default notes.
  EXPECT_EQ(cli->log_num, 2U);
  EXPECT_EQ(cli->log_size, 1U);
  EXPECT_EQ(cli->select, 7U);
  EXPECT_EQ(cli->setfans, 100U);
  EXPECT_EQ(cli->uart_baudrate, 3125000U);
  EXPECT_EQ(cli->vcoclk, 1200.0F);
  EXPECT_EQ(cli->verbose, 0U);
}

TEST(CliParser, AcceptedArguments) {
  // Builds the expected struct from the defaults with only the named fields changed.
  const auto with = [](auto change) {
    MinerCLI cli;
    change(cli);
    return cli;
  };
  // Cases cover repeated -v counting up, repeated --clk collecting, exponent and leading '+' in
  // numbers, attached short values, both ends of --load and the largest u32 and u64 values.
  const struct {
    std::vector<std::string> words;
    MinerCLI expected;
  } cases[] = {
      {{"-v"}, with([](MinerCLI &c) { c.verbose = 1; })},
      {{"-vv"}, with([](MinerCLI &c) { c.verbose = 2; })},
      {{"-v", "-v"}, with([](MinerCLI &c) { c.verbose = 2; })},
      {{"--verbose", "-v"}, with([](MinerCLI &c) { c.verbose = 2; })},
      {{"-vvv"}, with([](MinerCLI &c) { c.verbose = 3; })},
      {{"--clk", "600", "--clk", "625.5"}, with([](MinerCLI &c) {
         c.clk = std::vector<float>{600.0F, 625.5F};
       })},
      {{"--clk=1e3", "--vcoclk", "+612.5"}, with([](MinerCLI &c) {
         c.clk = std::vector<float>{1000.0F};
         c.vcoclk = 612.5F;
       })},
      {{"--coin", "btc"}, with([](MinerCLI &c) { c.coin = Coin::Btc; })},
      {{"-c", "btc"}, with([](MinerCLI &c) { c.coin = Coin::Btc; })},
      {{"-cbtc"}, with([](MinerCLI &c) { c.coin = Coin::Btc; })},
      {{"--coin=btc"}, with([](MinerCLI &c) { c.coin = Coin::Btc; })},
      {{"--load", "100"}, with([](MinerCLI &c) { c.load = 100; })},
      {{"--load", "0"}, with([](MinerCLI &c) { c.load = 0; })},
      {{"--setfans", "4294967295"}, with([](MinerCLI &c) { c.setfans = 4294967295U; })},
      {{"-f", "40"}, with([](MinerCLI &c) { c.setfans = 40; })},
      {{"--log-num", "+3"}, with([](MinerCLI &c) { c.log_num = 3; })},
      {{"--log-size", "18446744073709551615"}, with([](MinerCLI &c) { c.log_size = 18446744073709551615U; })},
      {{"--pid_file", "run.pid"}, with([](MinerCLI &c) { c.pid_file = "run.pid"; })},
      {{"--logfile"}, with([](MinerCLI &c) { c.log_file = true; })},
      {{"global.toml"}, with([](MinerCLI &c) { c.config = "global.toml"; })},
      {{"-"}, with([](MinerCLI &c) { c.config = "-"; })},
      {{"--", "-x"}, with([](MinerCLI &c) { c.config = "-x"; })},
      {{"--pass=-x"}, with([](MinerCLI &c) { c.pass = "-x"; })},
      {{"-p", "-"}, with([](MinerCLI &c) { c.pass = "-"; })},
      {{"-ue", "-T"}, with([](MinerCLI &c) {
         c.unique_id_worker = true;
         c.encrypted_config = true;
         c.valtest = true;
       })},
      {{"-P", "stratum+tcp://pool.example:3333", "-l", "acct.rig", "-pxyz"}, with([](MinerCLI &c) {
         c.pool = "stratum+tcp://pool.example:3333";
         c.login = "acct.rig";
         c.pass = "xyz";
       })},
      {{"--autostart", "--daemon", "--hw-config-file", "--watchdog", "--select", "5", "--uart-baudrate", "115200",
        "--voltage", "13400"},
       with([](MinerCLI &c) {
         c.autostart = c.daemon = c.hw_config_file = c.watchdog = true;
         c.select = 5;
         c.uart_baudrate = 115200;
         c.voltage = 13400;
       })},
      {{"--login", "caf\xC3\xA9"}, with([](MinerCLI &c) { c.login = "caf\xC3\xA9"; })},
  };
  for (const auto &c : cases) {
    const auto parsed = parse(c.words);
    ASSERT_TRUE(parsed) << testing::PrintToString(c.words) << "\n" << parsed.error().err;
    // The debug text covers every field, but it masks pass and formats floats, so clk and pass are
    // also compared directly.
    EXPECT_EQ(debug(*parsed), debug(c.expected)) << testing::PrintToString(c.words);
    EXPECT_EQ(parsed->clk, c.expected.clk) << testing::PrintToString(c.words);
    EXPECT_EQ(parsed->pass, c.expected.pass) << testing::PrintToString(c.words);
  }
}

// Number parsing refuses a comma list, hex and a leading blank, and coin is case-sensitive;
// --load=-1 is a bad value while --load -1 makes -1 a separate, unknown word.
TEST(CliParser, Errors) {
  const struct {
    std::vector<std::string> words;
    std::string lines;
  } cases[] = {
      {{"--clk", "600,625"}, "error: invalid value '600,625' for '--clk <CLK>': invalid float literal"},
      {{"--vcoclk", "0x10"}, "error: invalid value '0x10' for '--vcoclk <VCOCLK>': invalid float literal"},
      {{"--coin", "BTC"}, "error: invalid value 'BTC' for '--coin <COIN>'\n  [possible values: btc]"},
      {{"-c", "Btc"}, "error: invalid value 'Btc' for '--coin <COIN>'\n  [possible values: btc]"},
      {{"--coin"}, "error: a value is required for '--coin <COIN>' but none was supplied\n  [possible values: btc]"},
      {{"--load", "101"}, "error: invalid value '101' for '--load <LOAD>': 101 is not in 0..=100"},
      {{"--load=-1"}, "error: invalid value '-1' for '--load <LOAD>': invalid digit found in string"},
      {{"--load", "-1"}, "error: unexpected argument '-1' found"},
      {{"-1"}, "error: unexpected argument '-1' found"},
      {{"--setfans", "4294967296"},
       "error: invalid value '4294967296' for '--setfans <SETFANS>': number too large to fit in target type"},
      {{"--log-num", "0x10"}, "error: invalid value '0x10' for '--log-num <LOG_NUM>': invalid digit found in string"},
      {{"--select", " 5"}, "error: invalid value ' 5' for '--select <SELECT>': invalid digit found in string"},
      {{"--log-size="}, "error: invalid value '' for '--log-size <LOG_SIZE>': cannot parse integer from empty string"},
      {{"--pid-file", "x"}, "error: unexpected argument '--pid-file' found"},
      {{"--log-file"}, "error: unexpected argument '--log-file' found"},
      {{"--Daemon"}, "error: unexpected argument '--Daemon' found"},
      {{"--pool", "a", "--pool", "b"}, "error: the argument '--pool <POOL>' cannot be used multiple times"},
      {{"--daemon", "--daemon"}, "error: the argument '--daemon' cannot be used multiple times"},
      {{"-uu"}, "error: the argument '--unique-id-worker' cannot be used multiple times"},
      {{"a.toml", "b.toml"}, "error: unexpected argument 'b.toml' found"},
      {{"--pass", "-x"}, "error: unexpected argument '-x' found"},
      {{"--pass", "-v"}, "error: a value is required for '--pass <PASS>' but none was supplied"},
      {{"--pass", "--"}, "error: a value is required for '--pass <PASS>' but none was supplied"},
      {{"--pass"}, "error: a value is required for '--pass <PASS>' but none was supplied"},
      {{"--daemon=yes"}, "error: unexpected value 'yes' for '--daemon' found; no more were expected"},
      {{"-u=1"}, "error: unexpected value '1' for '--unique-id-worker' found; no more were expected"},
      {{"-vx"}, "error: unexpected argument '-x' found"},
      {{"--pool=\xFF"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"cfg\xC3"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--load", "1\xFF"}, "error: invalid value '1\xEF\xBF\xBD' for '--load <LOAD>': invalid digit found in string"},
      {{"--load", "x", "--bogus"}, "error: invalid value 'x' for '--load <LOAD>': invalid digit found in string"},
  };
  // Most options may appear once; a word after --pass that is a known flag or "--" counts as no
  // value; invalid UTF-8 in a --load value shows as U+FFFD; the first error in word order is
  // reported.
  for (const auto &c : cases) {
    EXPECT_EQ(error_lines(c.words), c.lines) << testing::PrintToString(c.words);
  }
}

TEST(CliParser, ErrorMessageEndsWithUsageAndHint) {
  const auto parsed = parse({"--bogus"});
  ASSERT_FALSE(parsed);
  // The full stderr text: error, blank line, usage, blank line, hint.
  EXPECT_EQ(parsed.error().err, "error: unexpected argument '--bogus' found\n\n"
                                "Usage: kestrom [OPTIONS] [CONFIG]\n\n"
                                "For more information, try '--help'.\n");
}

TEST(CliParser, HelpStopsWhereItStands) {
  // Help wins wherever it stands, even before unknown words or bundled after -v.
  for (const auto &words : std::vector<std::vector<std::string>>{{"-h", "--bogus", "-1"}, {"--help"}, {"-vh"}}) {
    const auto parsed = parse(words);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().err, "");
    EXPECT_THAT(parsed.error().out, StartsWith("Usage: kestrom [OPTIONS] [CONFIG]\n\nArguments:\n"
                                               "  [CONFIG]  Sets the config file to use\n\nOptions:\n"));
  }
  // An error before -h stops parsing before help is seen.
  EXPECT_EQ(error_lines({"--bogus", "-h"}), "error: unexpected argument '--bogus' found");
}

TEST(CliParser, HelpListsEveryOptionInOrder) {
  const auto help = parse({"--help"}).error().out;
  std::size_t at = 0;
  // at moves past each found line, so the options must appear in the help in their declared order.
  for (const auto &arg : miner_cli_command().options) {
    const auto line = help.find(display_name(arg), at);
    ASSERT_NE(line, std::string::npos) << arg.long_flag;
    const auto end = help.find('\n', line);
    EXPECT_THAT(help.substr(line, end - line), HasSubstr(std::string(arg.help))) << arg.long_flag;
    at = end;
  }
  EXPECT_THAT(help, HasSubstr("  -c, --coin <COIN>"));
  EXPECT_THAT(help, HasSubstr("Specify coin to mine [possible values: btc]\n"));
  EXPECT_THAT(help, HasSubstr("      --log-num <LOG_NUM>"));
  // Options with a default show it as a note at the end of their help line.
  for (const auto *note : {"log files [default: 2]\n", "in MB [default: 1]\n", "is a bitmap [default: 7]\n",
                           "percentage [default: 100]\n", "in Hz [default: 3125000]\n", "in MHz [default: 1200.0]\n"}) {
    EXPECT_THAT(help, HasSubstr(note));
  }
  // Help for -h itself is the last line of the text.
  EXPECT_THAT(help.substr(help.rfind("\n  -h")), testing::MatchesRegex("\n  -h, --help +Print help\n"));
}

TEST(CliParser, DefaultTextsMatchTheRecord) {
  std::vector<std::string> words;
  for (const auto &arg : miner_cli_command().options) {
    // Each option with a default text is given that text as its value.
    if (!arg.default_text.empty()) {
      words.push_back(fmt::format("--{}={}", arg.long_flag, arg.default_text));
    }
  }
  // Six options carry a default text.
  ASSERT_EQ(words.size(), 6U);
  const auto parsed = parse(words);
  ASSERT_TRUE(parsed);
  // Parsing the default texts must give the same struct as MinerCLI{}.
  EXPECT_EQ(debug(*parsed), debug(MinerCLI{}));
}

TEST(CliParser, UsageShowsTheProgramAsStarted) {
  // Returns the usage line of an error for a given program path.
  const auto usage = [](std::string argv0) {
    const auto parsed = parse_miner_cli(std::vector<std::string>{std::move(argv0), "--bogus"});
    const auto &err = parsed.error().err;
    const auto start = err.find("Usage: ");
    return err.substr(start, err.find('\n', start) - start);
  };
  EXPECT_EQ(usage("/usr/bin/kestrom"), "Usage: kestrom [OPTIONS] [CONFIG]");
  // The usage shows the last path component of the program path.
  EXPECT_EQ(usage("./kestrom-sim"), "Usage: kestrom-sim [OPTIONS] [CONFIG]");
  // An empty path, a path ending in '/' or one with invalid UTF-8 falls back to the fixed name.
  EXPECT_EQ(usage(""), "Usage: Torvane-BM [OPTIONS] [CONFIG]");
  EXPECT_EQ(usage("bin/"), "Usage: Torvane-BM [OPTIONS] [CONFIG]");
  EXPECT_EQ(usage("k\xFF"), "Usage: Torvane-BM [OPTIONS] [CONFIG]");
  // An empty word list, with no program path at all, still parses.
  EXPECT_TRUE(parse_miner_cli(std::span<const std::string>{}));
}

TEST(CliParser, VersionPrintsAndStops) {
  // Version also wins over a later unknown word.
  for (const auto &words : std::vector<std::vector<std::string>>{{"-V"}, {"--version", "--bogus"}}) {
    const auto parsed = parse(words);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().out, "Torvane-BM 0.23.4\n");
  }
  EXPECT_EQ(error_lines({"--version=1"}), "error: unexpected value '1' for '--version' found; no more were expected");
}

TEST(CliParser, CoinValueHonoursIgnoreCase) {
  // A copy of the coin option, so ignore_case can be flipped without touching the shared command.
  CliArg arg = *find_long(miner_cli_command(), "coin");
  EXPECT_FALSE(parse_coin_arg(arg, "BTC"));
  EXPECT_EQ(parse_coin_arg(arg, "btc"), Coin::Btc);
  arg.ignore_case = true;
  EXPECT_EQ(parse_coin_arg(arg, "BtC"), Coin::Btc);
  // Ignoring case does not trim: a trailing blank is still refused.
  EXPECT_FALSE(parse_coin_arg(arg, "btc "));
  EXPECT_EQ(coin_possible_values(), std::vector<std::string>{"btc"});
}

TEST(CliParser, DebugTextMasksThePassword) {
  MinerCLI cli;
  cli.clk = std::vector<float>{600.0F, 625.5F};
  cli.coin = Coin::Btc;
  cli.config = "/etc/g \"x\".toml";
  cli.pass = "secret";
  cli.voltage = 13400;
  cli.verbose = 2;
  // The debug text lists every field by name, shows floats with a decimal point, escapes quotes
  // and prints pass as "***".
  EXPECT_EQ(debug(cli), "MinerCLI {\n"
                        "    autostart: false,\n"
                        "    clk: Some(\n"
                        "        [\n"
                        "            600.0,\n"
                        "            625.5,\n"
                        "        ],\n"
                        "    ),\n"
                        "    coin: Some(\n"
                        "        Btc,\n"
                        "    ),\n"
                        "    config: Some(\n"
                        "        \"/etc/g \\\"x\\\".toml\",\n"
                        "    ),\n"
                        "    daemon: false,\n"
                        "    encrypted_config: false,\n"
                        "    hw_config_file: false,\n"
                        "    load: None,\n"
                        "    login: None,\n"
                        "    log_file: false,\n"
                        "    log_num: 2,\n"
                        "    log_size: 1,\n"
                        "    pass: Some(\n"
                        "        \"***\",\n"
                        "    ),\n"
                        "    pid_file: None,\n"
                        "    pool: None,\n"
                        "    select: 7,\n"
                        "    setfans: 100,\n"
                        "    uart_baudrate: 3125000,\n"
                        "    unique_id_worker: false,\n"
                        "    valtest: false,\n"
                        "    vcoclk: 1200.0,\n"
                        "    verbose: 2,\n"
                        "    version: false,\n"
                        "    voltage: Some(\n"
                        "        13400,\n"
                        "    ),\n"
                        "    watchdog: false,\n"
                        "}");
}

TEST(CliParserDeathTest, FromArgMatchesEndsTheProcessOnHelpAndErrors) {
  const char *help[] = {"kestrom", "--help"};
  // Help exits the process with status 0.
  EXPECT_EXIT((void)from_arg_matches(2, help), testing::ExitedWithCode(0), "");
  const char *bad[] = {"kestrom", "--load", "101"};
  // An error exits with status 2 and prints its message.
  EXPECT_EXIT((void)from_arg_matches(3, bad), testing::ExitedWithCode(2), "101 is not in 0..=100");
  const char *good[] = {"kestrom", "-vv"};
  EXPECT_EQ(from_arg_matches(2, good).verbose, 2U);
}

} // namespace
} // namespace miner_utils::config
