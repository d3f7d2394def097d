/*
 * Exercises the pool configuration: load_global_config reading a TOML file or, when no file is
 * named, the pool, login, password and coin options. It also covers store_global_config writing it
 * back, the pool-selection and worker-login helpers, entry normalisation, coin parsing and debug
 * text. The TempRoot fixture supplies root_ and the write and read helpers, and load_text writes
 * text to root_/global.toml before loading it as the command line's config file. Loading accepts
 * only well-formed TOML with valid fields. A store normalises the caller's entries, writes through
 * a temporary file and leaves the old file intact on any failure.
 */
#include "miner_utils/config/global_config.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/log_capture.hpp"
#include "temp_root.hpp"

namespace miner_utils::config {
namespace {

class GlobalConfigTest : public testing::TempRoot {
protected:
  // Loads `text` as the file named on the command line.
  common::Result<GlobalConfig> load_text(std::string_view text) {
    // Each call rewrites the same file, so cases in a loop never see one another's text.
    write(file(), text);
    MinerCLI cli;
    cli.config = file().string();
    return load_global_config(cli);
  }
  std::filesystem::path file() const { return root_ / "global.toml"; }
};

// The smallest accepted file: one complete pool entry, which other cases append to a prefix under
// test.
const std::string POOLS = "[[stratum_configs]]\n"
                          "pool = \"pool.example:3333\"\n"
                          "login = \"acct.rig1\"\n"
                          "password = \"x\"\n";

TEST_F(GlobalConfigTest, FileWithOnlyPools) {
  const auto config = load_text(POOLS);
  ASSERT_TRUE(config) << config.error().message();
  GlobalConfig expected;
  expected.stratum_configs = {{"pool.example:3333", "acct.rig1", "x"}};
  // api_port is 4028 even though the file never sets it.
  expected.api_port = 4028;
  expected.path = file().string();
  EXPECT_EQ(*config, expected);
}

TEST_F(GlobalConfigTest, AcceptedFiles) {
  struct Case {
    std::string text;
    GlobalConfig expected; // path and api_port are filled in below
  };
  const auto entry = StratumConfig{"pool.example:3333", "acct.rig1", "x"};
  // Aggregate fields follow coin, stratum_configs, api_port, unique_worker_id, path, autotune,
  // sc_index. This case sets api_port 1234, yet the loop expects 4028, so the file's port is not
  // kept. The later cases show a leading byte-order mark, a lower-case coin, unknown keys, and
  // entries written as three-element arrays or inline tables all being accepted. An entry with an
  // empty pool is dropped, as the case right after the whitespace case shows.
  std::vector<Case> cases = {
      {"coin = \"BTC\"\napi_port = 1234\nunique_worker_id = true\nautotune = true\n" + POOLS,
       {Coin::Btc, {entry}, {}, true, {}, true, 0}},
      {"\xEF\xBB\xBF" + POOLS, {Coin::Btc, {entry}, {}, {}, {}, false, 0}},
      {"coin = \"btc\"\nother = 1\n[[stratum_configs]]\npool = \"p:1\"\nlogin = \"l\"\npassword = \"\"\nextra = 2\n",
       {Coin::Btc, {{"p:1", "l", ""}}, {}, {}, {}, false, 0}},
      {"stratum_configs = [[\"p:1\", \"l\", \"w\"], { pool = \"q:2\", login = \"m\", password = \"v\" }]\n",
       {Coin::Btc, {{"p:1", "l", "w"}, {"q:2", "m", "v"}}, {}, {}, {}, false, 0}},
      // Spaces, tabs and no-break spaces vanish; an all-blank login drops its entry.
      {"[[stratum_configs]]\npool = \" po ol:1\\t\"\nlogin = \"\\u00A0acct .\\u3000w \"\npassword = \" p w \"\n"
       "[[stratum_configs]]\npool = \"p:2\"\nlogin = \" \\t\\u2028 \"\npassword = \"\"\n",
       {Coin::Btc, {{"pool:1", "acct.w", "pw"}}, {}, {}, {}, false, 0}},
      {"[[stratum_configs]]\npool = \"\"\nlogin = \"l\"\npassword = \"\"\n", {}},
      {"stratum_configs = []\n", {}},
  };
  // Every loaded file reports port 4028 and its own path, so these are set here instead of in each
  // case.
  for (auto &c : cases) {
    c.expected.api_port = 4028;
    c.expected.path = file().string();
    const auto config = load_text(c.text);
    ASSERT_TRUE(config) << c.text << config.error().message();
    EXPECT_EQ(*config, c.expected) << c.text;
  }
}

TEST_F(GlobalConfigTest, RefusedFiles) {
  // Only the start of each message is compared, so the parser's trailing position details may
  // vary. A port is range-checked as 16-bit even though its value is later replaced, and a
  // repeated key fails as a parse error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"coin = \"eth\"\n" + POOLS, "parsing coin from string failed"},
      {"coin = \"Btc \"\n" + POOLS, "parsing coin from string failed"},
      {"coin = 1\n" + POOLS, "invalid type: integer `1`, expected a string"},
      {"autotune = false\n", "missing field `stratum_configs`"},
      {"[[stratum_configs]]\npool = \"p:1\"\nlogin = \"l\"\n", "missing field `password`"},
      {"stratum_configs = [[\"p:1\", \"l\"]]\n", "invalid length 2, expected struct StratumConfig with 3 elements"},
      {"stratum_configs = [\"p:1\"]\n", "invalid type: string \"p:1\", expected struct StratumConfig"},
      {"api_port = 65536\n" + POOLS, "invalid value: integer `65536`, expected u16"},
      {"api_port = -1\n" + POOLS, "invalid value: integer `-1`, expected u16"},
      {"autotune = \"yes\"\n" + POOLS, "invalid type: string \"yes\", expected a boolean"},
      {"autotune = true\nautotune = false\n" + POOLS, "TOML parse error at line 2"},
      {"coin = \n", "TOML parse error at line 1"},
      {"\xFF" + POOLS, "stream did not contain valid UTF-8"},
  };
  for (const auto &[text, error] : cases) {
    const auto config = load_text(text);
    ASSERT_FALSE(config) << text;
    EXPECT_TRUE(config.error().message().starts_with(error)) << config.error().message();
  }
}

TEST_F(GlobalConfigTest, MissingFileIsAnIoError) {
  MinerCLI cli;
  cli.config = file().string();
  const auto config = load_global_config(cli);
  ASSERT_FALSE(config);
  // A missing file is reported in the operating system's own wording, not as a parse error.
  EXPECT_EQ(config.error().message(), "No such file or directory (os error 2)");
}

TEST_F(GlobalConfigTest, FromTheCommandLine) {
  struct Case {
    MinerCLI cli;
    std::string error;
    std::vector<StratumConfig> pools;
  };
  // Every built command line asks for unique worker ids, which the loop then expects to find set.
  const auto cli = [](std::optional<std::string> pool, std::optional<std::string> login,
                      std::optional<std::string> pass, std::optional<Coin> coin, bool valtest = false) {
    MinerCLI out;
    out.pool = std::move(pool);
    out.login = std::move(login);
    out.pass = std::move(pass);
    out.coin = coin;
    out.valtest = valtest;
    out.unique_id_worker = true;
    return out;
  };
  // 249 plus ".net" makes a 253-byte host, the longest accepted. One more "h" gives 254 and is
  // refused, but a trailing dot is not counted, so "long_host." passes.
  const std::string long_host = std::string(249, 'h') + ".net"; // 253 bytes
  // Missing options are reported one at a time in the order POOL, LOGIN, PASSWORD, COIN, and
  // valtest lifts the need for all of them and yields no pools. Bytes are counted from zero: the
  // ESC in "acct\x1b[2J" is byte 4. The two-byte C1 control after "p:1" is byte 3, while U+0085 is
  // stripped as a space. Errors show the normalised text, so " " reports pool "".
  const std::vector<Case> cases = {
      {cli({}, {}, {}, {}), "POOL", {}},
      {cli({}, "l", "p", Coin::Btc), "POOL", {}},
      {cli("p:1", {}, {}, {}), "LOGIN", {}},
      {cli("p:1", "l", {}, {}), "PASSWORD", {}},
      {cli("p:1", "l", "p", {}), "COIN", {}},
      {cli("p:1", " l ", "p", Coin::Btc), "", {{"p:1", "l", "p"}}},
      {cli({}, {}, {}, {}, true), "", {}},
      {cli("p:1", "l", {}, {}, true), "", {}},
      // A pool no connect can reach, or texts the log would show raw, stop the start.
      {cli("stratum+tcp://[::1]:3333/", "l", "p", Coin::Btc), "", {{"stratum+tcp://[::1]:3333/", "l", "p"}}},
      {cli("stratum+ssl://p:1", "l", "p", Coin::Btc),
       R"(pool "stratum+ssl://p:1": scheme "stratum+ssl" is not supported, only stratum+tcp://)",
       {}},
      {cli("p", "l", "p", Coin::Btc), R"(pool "p": no port)", {}},
      {cli("[::1]", "l", "p", Coin::Btc), R"(pool "[::1]": no port)", {}},
      {cli(":3333", "l", "p", Coin::Btc), R"(pool ":3333": no host)", {}},
      {cli("p:0", "l", "p", Coin::Btc), R"(pool "p:0": port "0" is not a number from 1 to 65535)", {}},
      {cli("p:65536", "l", "p", Coin::Btc), R"(pool "p:65536": port "65536" is not a number from 1 to 65535)", {}},
      {cli("p:", "l", "p", Coin::Btc), R"(pool "p:": port "" is not a number from 1 to 65535)", {}},
      {cli("stratum+tcp://p:1/x", "l", "p", Coin::Btc), R"(pool "stratum+tcp://p:1/x": a path is not supported)", {}},
      {cli("stratum+tcp://u:pw@p:1", "l", "p", Coin::Btc),
       R"(pool "stratum+tcp://u:pw@p:1": user info is not supported)",
       {}},
      {cli("p:1", "acct\x1b[2J", "p", Coin::Btc), "login: a control character at byte 4", {}},
      {cli("p:1\u0085", "l", "p", Coin::Btc), "", {{"p:1", "l", "p"}}},
      {cli("p:1\xC2\x9B", "l", "p", Coin::Btc), "pool: a control character at byte 3", {}},
      {cli(std::string(513, 'p'), "l", "p", Coin::Btc), "pool: 513 bytes, more than 512", {}},
      {cli("p:1", "l", std::string(513, 'w'), Coin::Btc), "password: 513 bytes, more than 512", {}},
      // An unset shell variable, an empty host and a name no name server can hold.
      {cli("", "l", "p", Coin::Btc), R"(pool "": no address)", {}},
      {cli(" ", "l", "p", Coin::Btc), R"(pool "": no address)", {}},
      {cli("stratum+tcp://", "l", "p", Coin::Btc), R"(pool "stratum+tcp://": no address)", {}},
      {cli("p:1", "", "p", Coin::Btc), "login: empty", {}},
      {cli("[]:3401", "l", "p", Coin::Btc), R"(pool "[]:3401": no host)", {}},
      {cli("stratum+tcp://[]:3401/", "l", "p", Coin::Btc), R"(pool "stratum+tcp://[]:3401/": no host)", {}},
      {cli(long_host + "h:1", "l", "p", Coin::Btc),
       fmt::format(R"(pool "{}h:1": a host name of 254 bytes, more than 253)", long_host),
       {}},
      {cli(long_host + ":1", "l", "p", Coin::Btc), "", {{long_host + ":1", "l", "p"}}},
      {cli(long_host + ".:1", "l", "p", Coin::Btc), "", {{long_host + ".:1", "l", "p"}}},
  };
  for (const auto &c : cases) {
    const auto config = load_global_config(c.cli);
    // A non-empty error marks a case that must fail with exactly that message; the rest must load.
    if (!c.error.empty()) {
      ASSERT_FALSE(config) << c.error;
      EXPECT_EQ(config.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->stratum_configs, c.pools);
    EXPECT_EQ(config->unique_worker_id, true);
    EXPECT_EQ(config->api_port, 4028);
    // Without a file there is no path to store to, and autotune stays off.
    EXPECT_FALSE(config->path);
    EXPECT_FALSE(config->autotune);
  }
}

// A named file replaces every pool option, and the command line's unique-worker flag is not
// applied either.
TEST_F(GlobalConfigTest, FileWinsOverPoolOptions) {
  write(file(), POOLS);
  MinerCLI cli;
  cli.config = file().string();
  cli.pool = "other:1";
  cli.login = "other";
  cli.unique_id_worker = true;
  const auto config = load_global_config(cli);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->stratum_configs, (std::vector<StratumConfig>{{"pool.example:3333", "acct.rig1", "x"}}));
  EXPECT_FALSE(config->unique_worker_id);
}

TEST_F(GlobalConfigTest, StoredFileText) {
  // The file sets api_port 1234, but the stored text shows 4028, the value loading keeps.
  auto config = load_text("api_port = 1234\nunique_worker_id = false\nautotune = true\n" + POOLS);
  ASSERT_TRUE(config);
  // The added entry carries a leading space, a no-break space and quote and backslash characters,
  // to check both normalising and escaping on store.
  config->stratum_configs.push_back({" q:2", "m\u00A0", "a\"b\\c"});
  config->sc_index = 1;
  const sim::LogCapture log("miner_utils::config");
  ASSERT_TRUE(store_global_config(*config));
  // The file keeps the passwords; its text in the log masks them.
  const auto logged = log.texts(spdlog::level::debug);
  // One debug line carries the stored text, with every password replaced by *** and the real "x"
  // absent.
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_NE(logged[0].find("login = \"m\"\npassword = \"***\"\n"), std::string::npos) << logged[0];
  EXPECT_EQ(logged[0].find("password = \"x\""), std::string::npos) << logged[0];
  EXPECT_EQ(read(file()), "coin = \"Btc\"\n"
                          "api_port = 4028\n"
                          "unique_worker_id = false\n"
                          "autotune = true\n"
                          "\n"
                          "[[stratum_configs]]\n"
                          "pool = \"pool.example:3333\"\n"
                          "login = \"acct.rig1\"\n"
                          "password = \"x\"\n"
                          "\n"
                          "[[stratum_configs]]\n"
                          "pool = \"q:2\"\n"
                          "login = \"m\"\n"
                          "password = \"a\\\"b\\\\c\"\n");
  // The caller's copy is normalised too; a reload gives the same record with sc_index 0.
  EXPECT_EQ(config->stratum_configs[1], (StratumConfig{"q:2", "m", "a\"b\\c"}));
  const auto reloaded = load_text(read(file()));
  ASSERT_TRUE(reloaded);
  // sc_index is not written, so a reload starts at 0.
  config->sc_index = 0;
  EXPECT_EQ(*reloaded, *config);
}

TEST_F(GlobalConfigTest, StoreKeepsInvalidEntriesAndAbsentFlags) {
  GlobalConfig config;
  config.path = file().string();
  ASSERT_TRUE(store_global_config(config));
  // A default record writes no api_port or unique_worker_id line, since neither has a value, yet
  // it reloads with an empty pool list.
  EXPECT_EQ(read(file()), "coin = \"Btc\"\nstratum_configs = []\nautotune = false\n");
  const auto reloaded = load_text(read(file()));
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->stratum_configs.empty());
  // A blank login is cut to "" and, unlike on load, the entry is still written.
  config.stratum_configs = {{"p:1", " ", ""}};
  ASSERT_TRUE(store_global_config(config));
  EXPECT_EQ(config.stratum_configs, (std::vector<StratumConfig>{{"p:1", "", ""}}));
  EXPECT_NE(read(file()).find("login = \"\"\n"), std::string::npos);
}

// Text that no reader could load back is refused before the old file is touched.
TEST_F(GlobalConfigTest, StoreRefusesTextThatIsNotUtf8) {
  write(file(), POOLS);
  GlobalConfig config;
  config.path = file().string();
  // "\xC3(" is not valid UTF-8, so the store fails before writing, and the old pools remain.
  config.stratum_configs = {{"p:1", "l", "\xC3("}};
  const auto stored = store_global_config(config);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "TOML serialize error: text is not valid UTF-8 in `password`");
  EXPECT_EQ(read(file()), POOLS);
  // Control bytes are valid UTF-8, so they are written escaped and read back unchanged.
  config.stratum_configs = {{"p:1", "l", "tab\x01\x7F"}};
  ASSERT_TRUE(store_global_config(config));
  const auto reloaded = load_text(read(file()));
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->stratum_configs[0].password, "tab\x01\x7F");
}

TEST_F(GlobalConfigTest, StoreWithoutPathWritesNothing) {
  MinerCLI cli;
  cli.pool = " p:1";
  cli.login = "l";
  cli.pass = "p";
  cli.coin = Coin::Btc;
  // Options give no path, so the store below must fail.
  auto config = load_global_config(cli);
  ASSERT_TRUE(config);
  config->stratum_configs.push_back({"q :2", "m", ""});
  const auto stored = store_global_config(*config);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "no config file specified");
  // Normalising happens before the missing path is detected, so the caller's copy still changes
  // while root_ stays empty.
  EXPECT_EQ(config->stratum_configs[1].pool, "q:2");
  EXPECT_TRUE(std::filesystem::is_empty(root_));
}

TEST_F(GlobalConfigTest, StoreThroughSymlinkReplacesTheTarget) {
  const auto real = root_ / "real.toml";
  write(real, POOLS);
  std::filesystem::create_symlink(real, file());
  MinerCLI cli;
  cli.config = file().string();
  auto config = load_global_config(cli);
  ASSERT_TRUE(config);
  config->autotune = true;
  ASSERT_TRUE(store_global_config(*config));
  // The link itself survives; only the file it points to gets the new text.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_NE(read(real).find("autotune = true"), std::string::npos);
}

// A store that fails half-way leaves the old pools in place.
TEST_F(GlobalConfigTest, FailedStoreKeepsThePreviousFile) {
  write(file(), POOLS);
  MinerCLI cli;
  cli.config = file().string();
  auto config = load_global_config(cli);
  ASSERT_TRUE(config);
  // Fifty entries make the text far larger than the size limit set below.
  config->stratum_configs.resize(50, StratumConfig{"pool.example:3333", "acct.rig1", "x"});
  {
    // The limit holds only inside this block, making any write past it fail as "File too large".
    const testing::FileSizeLimit full_disk(POOLS.size() + 50);
    const auto stored = store_global_config(*config);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "File too large (os error 27)");
  }
  EXPECT_EQ(read(file()), POOLS);
  // Only the original file remains, so no temporary file is left behind after the failed store.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_), {}), 1);
}

// Argument 0 selects the entry at sc_index, and n selects entry n-1, so 1 gives "a:1". An n past
// the end falls back to sc_index, so 7 gives "c:1". An sc_index past the end, or an empty list,
// gives a default record.
TEST(StratumSelection, GetStratumConfig) {
  GlobalConfig config;
  config.stratum_configs = {{"a:1", "a", ""}, {"b:1", "b", ""}, {"c:1", "c", ""}};
  config.sc_index = 2;
  EXPECT_EQ(get_stratum_config(config, 0).pool, "c:1");
  EXPECT_EQ(get_stratum_config(config, 1).pool, "a:1");
  EXPECT_EQ(get_stratum_config(config, 7).pool, "c:1");
  config.sc_index = 5;
  EXPECT_EQ(get_stratum_config(config, 0), StratumConfig{});
  EXPECT_EQ(get_stratum_config(config, 1).pool, "a:1");
  config.stratum_configs.clear();
  EXPECT_EQ(get_stratum_config(config, 1), StratumConfig{});
}

TEST(StratumSelection, SetStratumConfigIndex) {
  struct Case {
    std::size_t entries, from;
    std::uint32_t mode;
    std::size_t value, to;
  };
  // Fields are entries, from, mode, value, to. Mode 0 steps forward and wraps (2 of 3 goes to 0),
  // and mode 1 sets value capped at the last index (5 gives 2). With no entries the index stays 2.
  const std::vector<Case> cases = {
      {3, 0, 1, 5, 2}, {3, 2, 0, 0, 0}, {3, 0, 0, 0, 1}, {3, 1, 1, 0, 0},
      {3, 1, 7, 9, 2}, {0, 2, 1, 5, 2}, {0, 2, 0, 0, 2},
  };
  for (const auto &c : cases) {
    GlobalConfig config;
    config.stratum_configs.resize(c.entries, StratumConfig{"p:1", "l", ""});
    config.sc_index = c.from;
    set_stratum_config_index(config, c.mode, c.value);
    EXPECT_EQ(config.sc_index, c.to) << c.entries << " " << c.from << " " << c.mode << " " << c.value;
  }
}

TEST(StratumSelection, WorkerLogin) {
  struct Case {
    std::string login;
    std::optional<bool> unique;
    std::string expected;
  };
  // The id is added only when unique is true: after a rig name with a hyphen, after a bare
  // trailing dot as is, and not at all to a login with no dot. Text past a second dot is dropped,
  // and a bare trailing dot is dropped when unique is off or unset. Spaces are removed and an
  // empty login stays empty.
  const std::vector<Case> cases = {
      {"acct", true, "acct"},
      {"acct.rig", {}, "acct.rig"},
      {"acct.rig", false, "acct.rig"},
      {"acct.rig", true, "acct.rig-123456"},
      {"acct.rig.extra", true, "acct.rig-123456"},
      {"acct.", false, "acct"},
      {"acct.", true, "acct.123456"},
      {"acct. rig ", false, "acct.rig"},
      {"", true, ""},
  };
  for (const auto &c : cases) {
    GlobalConfig config;
    config.stratum_configs = {{"p:1", c.login, ""}};
    config.unique_worker_id = c.unique;
    EXPECT_EQ(worker_login(config, 123456), c.expected) << c.login;
  }
}

TEST(StratumConfigText, DebugAndNormalise) {
  // Debug text escapes the login's quote and always masks the password.
  EXPECT_EQ(debug(StratumConfig{"p:1", "a\"b", "pw"}),
            R"(StratumConfig { pool: "p:1", login: "a\"b", password: "***" })");
  // Every code point here except é and U+3001 is a space or line break and is removed wherever it
  // stands.
  StratumConfig entry{"\u2000p\u205F:\u00851\u3000", "\u1680l\u202F\r\n", "\u200Aé\u3001"};
  normalize_stratum_config(entry);
  EXPECT_EQ(entry, (StratumConfig{"p:1", "l", "é\u3001"}));
}

TEST(CoinValue, ParseAndNames) {
  // Matching ignores case but nothing else, so surrounding spaces or a newline fail.
  for (const auto *text : {"btc", "BTC", "Btc", "bTc"}) {
    EXPECT_EQ(parse_coin(text), Coin::Btc) << text;
  }
  for (const auto *text : {"", "eth", " btc", "btc\n", "bitcoin"}) {
    const auto coin = parse_coin(text);
    ASSERT_FALSE(coin) << text;
    EXPECT_EQ(fmt::format("{}", coin.error()), "parsing coin from string failed");
  }
  EXPECT_EQ(fmt::format("{}", Coin::Btc), "Btc");
  // coin_values lists the lower-case spellings, while formatting a Coin gives "Btc".
  EXPECT_EQ(coin_values.size(), 1U);
  EXPECT_EQ(coin_values.front(), "btc");
}

} // namespace
} // namespace miner_utils::config

namespace miner_utils::config {
namespace {

// The pretty form indents by four spaces, gives each Option as Some(...) or None, and masks
// passwords.
TEST(GlobalConfigDebug, PrettyFormShowsEveryField) {
  GlobalConfig config;
  config.stratum_configs = {{"pool:3333", "acc.w", "x\"y"}};
  config.api_port = 4028;
  config.path = "/etc/cgminer.conf";
  EXPECT_EQ(debug_pretty(config), "GlobalConfig {\n"
                                  "    coin: Btc,\n"
                                  "    stratum_configs: [\n"
                                  "        StratumConfig {\n"
                                  "            pool: \"pool:3333\",\n"
                                  "            login: \"acc.w\",\n"
                                  "            password: \"***\",\n"
                                  "        },\n"
                                  "    ],\n"
                                  "    api_port: Some(\n"
                                  "        4028,\n"
                                  "    ),\n"
                                  "    unique_worker_id: None,\n"
                                  "    path: Some(\n"
                                  "        \"/etc/cgminer.conf\",\n"
                                  "    ),\n"
                                  "    autotune: false,\n"
                                  "    sc_index: 0,\n"
                                  "}");
}

} // namespace
} // namespace miner_utils::config
