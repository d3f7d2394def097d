/*
 * Covers the hardware settings record: its TOML text from hw_config_toml and parse_hw_config_toml,
 * and the stored file. A store turns the record into TOML, then encrypt_config_text turns that
 * into one base64 line at hw_config_path, named after the device id. Any stored file that does not
 * decrypt and parse in full loads as HwConfig{}. Stores replace the file through a temporary one,
 * and remove_interrupted_stores deletes such leftovers at start. resize_chip_clks, core_clk_ranges
 * and core_clk_targets reshape and read the per-board, per-chip clocks.
 */
#include "miner_utils/config/hw_config.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.hpp"
#include "miner_utils/config/cipher.hpp"
#include "miner_utils/config/store_files.hpp"
#include "temp_root.hpp"

namespace miner_utils::config {
namespace {

using HwConfigTest = testing::TempRoot;

// The exact text of HwConfig{}: keys in field order, floats with ".0", voltages without a current,
// and three boards of one 485 MHz chip.
const std::string DEFAULT_TOML = "uart_baudrate = 3125000\n"
                                 "vco_clk = 1200.0\n"
                                 "fans_speed = 100\n"
                                 "hashboard_select = [true, true, true]\n"
                                 "shutdown_temp = 85.0\n"
                                 "voltages = { target = 12800 }\n"
                                 "core_clk = [\n"
                                 "  [{ target = 485.0 }],\n"
                                 "  [{ target = 485.0 }],\n"
                                 "  [{ target = 485.0 }],\n"
                                 "]\n";

HwConfig tuned_config() {
  // Every field differs from the defaults, with a four-flag board list, an empty board and an
  // absent current, so a round trip checks each form.
  HwConfig config;
  config.uart_baudrate = 115200;
  config.vco_clk = 2000.5F;
  config.fans_speed = 42;
  config.hashboard_select = {false, true, true, false};
  config.shutdown_temp = 90.0F;
  config.voltages = {12900, 13100};
  config.core_clk = {
      {{std::nullopt, 485.0F}, {500.5F, 495.0F}}, {}, {{400.0F, 412.0F}, {400.0F, 412.0F}, {1.0F, 2.0F}}};
  return config;
}

TEST(HwConfigText, DefaultsWriteKeysInRecordOrderWithDecimalPoints) {
  EXPECT_EQ(hw_config_toml(HwConfig{}), DEFAULT_TOML);
  EXPECT_EQ(parse_hw_config_toml(DEFAULT_TOML), HwConfig{});
}

TEST(HwConfigText, DebugForms) {
  EXPECT_EQ(debug(Clocks{std::nullopt, 485.0F}), "Clocks { current: None, target: 485.0 }");
  EXPECT_EQ(debug(Clocks{487.9F, 480.0F}), "Clocks { current: Some(487.9), target: 480.0 }");
  EXPECT_EQ(debug(Voltages{12800, 12800}), "Voltages { current: Some(12800), target: 12800 }");
  EXPECT_EQ(debug(Voltages{std::nullopt, 12800}), "Voltages { current: None, target: 12800 }");
}

// Each document differs from the defaults in one point that is not accepted; the loader then
// treats the whole file as missing.
TEST(HwConfigText, RefusedDocuments) {
  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"uart_baudrate = 3125000\n", "", "missing field `uart_baudrate`"},
      {"fans_speed = 100\n", "", "missing field `fans_speed`"},
      {"voltages = { target = 12800 }\n", "", "missing field `voltages`"},
      {"voltages = { target = 12800 }\n", "voltages = { current = 12000 }\n", "missing field `target`"},
      {"  [{ target = 485.0 }],\n  [{ target = 485.0 }],\n", "  [{ current = 1.0 }],\n", "missing field `target`"},
      {"fans_speed = 100\n", "fans_speed = 100.0\n", "invalid type: floating point `100.0`, expected u32"},
      {"uart_baudrate = 3125000\n", "uart_baudrate = -1\n", "invalid value: integer `-1`, expected u32"},
      {"uart_baudrate = 3125000\n", "uart_baudrate = 4294967296\n", "invalid value: integer `4294967296`"},
      {"vco_clk = 1200.0\n", "vco_clk = \"1200\"\n", "invalid type: string \"1200\", expected f32"},
      {"hashboard_select = [true, true, true]\n", "hashboard_select = { a = true }\n", "invalid type: map"},
      {"hashboard_select = [true, true, true]\n", "hashboard_select = [true, 1]\n", "invalid type: integer `1`"},
      {"voltages = { target = 12800 }\n", "voltages = { target = 12800.5 }\n", "invalid type: floating point"},
      {"voltages = { target = 12800 }\n", "voltages = { target = 1 }\nvoltages = 1\n", "TOML parse error at line 7"},
  };
  for (const auto &c : cases) {
    std::string text = DEFAULT_TOML;
    const auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    const auto parsed = parse_hw_config_toml(text);
    ASSERT_FALSE(parsed) << c.to;
    EXPECT_TRUE(parsed.error().starts_with(c.error)) << parsed.error();
  }
}

TEST(HwConfigText, AcceptedVariations) {
  // An integer reads as a float, an unknown key is dropped, a missing `current` is absent.
  std::string text = DEFAULT_TOML;
  // 16 is the length of "vco_clk = 1200.0".
  text.replace(text.find("vco_clk = 1200.0"), 16, "vco_clk = 1300");
  text += "extra = \"ignored\"\n";
  const auto config = parse_hw_config_toml(text);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->vco_clk, 1300.0F);
  EXPECT_FALSE(config->voltages.current);
  EXPECT_FALSE(config->core_clk[0][0].current);
}

TEST(HwConfigText, AShutdownTemperatureThatIsNoNumberKeepsTheDefault) {
  for (const char *value : {"nan", "+inf", "-inf"}) {
    std::string text = DEFAULT_TOML;
    // 20 is the length of "shutdown_temp = 85.0"; these values parse, but 85.0 is kept.
    text.replace(text.find("shutdown_temp = 85.0"), 20, std::string("shutdown_temp = ") + value);
    const auto config = parse_hw_config_toml(text);
    ASSERT_TRUE(config) << value;
    EXPECT_EQ(config->shutdown_temp, 85.0F) << value;
  }
}

TEST_F(HwConfigTest, PathIsNamedAfterTheDeviceId) {
  // With no nvmem file the name carries dacfdacf; the uid written below changes it to 7050301.
  EXPECT_EQ(hw_config_path(), root_ / "etc/miner/minerdacfdacf.config");
  std::string nvmem(64, '\0');
  for (int i = 0; i < 12; ++i) {
    nvmem[52 + i] = static_cast<char>(i + 1);
  }
  std::filesystem::create_directories(platform::path("/sys/bus/nvmem/devices/stm32-romem0"));
  write(platform::path("/sys/bus/nvmem/devices/stm32-romem0/nvmem"), nvmem);
  EXPECT_EQ(hw_config_path(), root_ / "etc/miner/miner7050301.config");
}

TEST_F(HwConfigTest, UnreadableFilesGiveTheDefaults) {
  const std::string stored = encrypt_config_text(hw_config_toml(tuned_config()));
  std::string missing_key = hw_config_toml(tuned_config());
  missing_key.erase(missing_key.find("fans_speed"), std::string("fans_speed = 42\n").size());
  // Even valid base64 with one trailing newline or space is refused, as are plain TOML, a cut
  // ciphertext and decrypted text that does not parse or lacks a key.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain TOML", hw_config_toml(tuned_config())},
      {"line break after base64", stored + "\n"},
      {"space after base64", stored + " "},
      {"empty file", ""},
      {"cut ciphertext", stored.substr(0, stored.size() - 8)},
      {"one key missing", encrypt_config_text(missing_key)},
      {"not TOML", encrypt_config_text("uart_baudrate = \n")},
  };
  EXPECT_EQ(load_hw_config(MinerCLI{}), HwConfig{}) << "no file";
  for (const auto &[name, content] : cases) {
    write(hw_config_path(), content);
    EXPECT_EQ(load_hw_config(MinerCLI{}), HwConfig{}) << name;
  }
}

// A device file kept elsewhere behind a link stays linked: the store replaces what the link points to.
TEST_F(HwConfigTest, AStoreFollowsASymlinkedFile) {
  make_config_dir();
  const auto elsewhere = root_ / "data" / "hw.config";
  std::filesystem::create_directories(elsewhere.parent_path());
  write(elsewhere, "");
  std::filesystem::create_symlink(elsewhere, hw_config_path());
  // The link target starts empty and must hold ciphertext afterwards.
  ASSERT_TRUE(store_hw_config(tuned_config()));
  EXPECT_TRUE(std::filesystem::is_symlink(hw_config_path()));
  EXPECT_EQ(load_hw_config(MinerCLI{}), tuned_config());
  EXPECT_FALSE(common::read_file(elsewhere).value().empty());
}

// A crash between a store's write and its rename leaves a temporary file; the next start removes
// it, and only such files.
TEST_F(HwConfigTest, TheStartRemovesWhatInterruptedStoresLeft) {
  make_config_dir();
  ASSERT_TRUE(store_hw_config(tuned_config()));
  const auto folder = hw_config_path().parent_path();
  // A leftover name is "." plus the file name, sixteen hex digits and ".tmp", in the hardware
  // folder or beside the global config named on the command line.
  const auto stale = folder / ("." + hw_config_path().filename().string() + ".00000000deadbeef.tmp");
  const auto global = root_ / "pools.toml";
  const auto stale_global = root_ / ".pools.toml.0123456789abcdef.tmp";
  const auto foreign = folder / "notes.tmp";
  for (const auto &file : {stale, stale_global, foreign}) {
    write(file, "half");
  }
  MinerCLI cli;
  cli.config = global.string();
  // Both leftovers are removed and counted, while notes.tmp, which lacks that shape, stays, and
  // the stored settings still load.
  EXPECT_EQ(remove_interrupted_stores(cli), 2U);
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(stale_global));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(load_hw_config(MinerCLI{}), tuned_config());
}

TEST_F(HwConfigTest, StoreThenLoadGivesTheSameRecord) {
  make_config_dir();
  const HwConfig config = tuned_config();
  ASSERT_TRUE(store_hw_config(config));
  EXPECT_EQ(load_hw_config(MinerCLI{}), config);
}

TEST_F(HwConfigTest, StoredFileIsOneLineOfBase64) {
  make_config_dir();
  const HwConfig config = tuned_config();
  ASSERT_TRUE(store_hw_config(config));
  const std::string stored = read(hw_config_path());
  // The file holds exactly the encrypted TOML, with no line break, and its length is a whole
  // number of base64 groups.
  EXPECT_EQ(stored, encrypt_config_text(hw_config_toml(config)));
  EXPECT_EQ(stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(stored.size() % 4, 0U);
}

// The stored form is standard AES-256-CBC: the key is the SHA-256 of the key text, the IV zero.
TEST_F(HwConfigTest, StoredFileDecryptsWithOpenssl) {
  // The test is skipped rather than failed where no openssl command exists.
  if (std::system("openssl version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openssl command not available";
  }
  make_config_dir();
  ASSERT_TRUE(store_hw_config(tuned_config()));
  // -a -A reads the file as a single base64 line; the key and zero IV are passed as hex.
  const std::string command =
      "openssl enc -d -aes-256-cbc -a -A -K 8b1610c2a77a4bf2c08c79edbe4625acc1c04156a052ad6154c363465049a5d4 "
      "-iv 00000000000000000000000000000000 -in " +
      hw_config_path().string();
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string plain;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
    plain.append(buf, n);
  }
  // openssl must exit cleanly, so the padding it checks is valid.
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(plain, hw_config_toml(tuned_config()));
}

TEST_F(HwConfigTest, StoreWithoutConfigDirFailsAndLoadCreatesIt) {
  // A store does not create the folder and fails with ENOENT, while the load below creates it and
  // returns the defaults.
  const auto stored = store_hw_config(tuned_config());
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(platform::path("/etc/miner")));
  EXPECT_EQ(load_hw_config(MinerCLI{}), HwConfig{});
  EXPECT_TRUE(std::filesystem::is_directory(platform::path("/etc/miner")));
}

// A store that fails half-way (the disk fills up) leaves the previous settings in force.
TEST_F(HwConfigTest, FailedStoreKeepsThePreviousFile) {
  make_config_dir();
  const HwConfig previous = tuned_config();
  ASSERT_TRUE(store_hw_config(previous));
  const std::string before = read(hw_config_path());
  HwConfig bigger = previous;
  // Two hundred chips on board 0 make the new text longer than the limit allows.
  resize_chip_clks(bigger, 0, 200);
  {
    const testing::FileSizeLimit full_disk(before.size() + 100);
    const auto stored = store_hw_config(bigger);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "File too large (os error 27)");
  }
  EXPECT_EQ(read(hw_config_path()), before);
  EXPECT_EQ(load_hw_config(MinerCLI{}), previous);
  // Only the settings file stays in the folder, so the failed store's temporary file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(platform::path("/etc/miner")), {}), 1);
}

TEST(ResizeChipClks, Table) {
  const Clocks first{480.0F, 490.0F};
  const Clocks other{1.0F, 2.0F};
  struct Case {
    std::vector<Clocks> before;
    std::size_t chips;
    std::vector<Clocks> after;
  };
  // Growing repeats the board's first chip, shrinking cuts from the end, and an empty board fills
  // with the default 485 MHz chip; only board 1 changes.
  const std::vector<Case> cases = {
      {{first}, 4, {first, first, first, first}},
      {{first, other, other, other, other}, 2, {first, other}},
      {{first, other}, 0, {}},
      {{first, other}, 2, {first, other}},
      {{first, other}, 3, {first, other, first}},
      {{}, 2, {{std::nullopt, 485.0F}, {std::nullopt, 485.0F}}},
  };
  for (const auto &c : cases) {
    HwConfig config;
    config.core_clk[1] = c.before;
    resize_chip_clks(config, 1, c.chips);
    EXPECT_EQ(config.core_clk[1], c.after) << c.before.size() << " -> " << c.chips;
    EXPECT_EQ(config.core_clk[0], HwConfig{}.core_clk[0]);
  }
}

TEST(ResizeChipClks, MissingBoards) {
  HwConfig config;
  config.core_clk.resize(1);
  // Index 2 past a one-board list adds an empty board 1 and fills board 2, but index 7 adds
  // nothing.
  resize_chip_clks(config, 2, 2);
  ASSERT_EQ(config.core_clk.size(), 3U);
  EXPECT_TRUE(config.core_clk[1].empty());
  EXPECT_EQ(config.core_clk[2], (std::vector<Clocks>(2, Clocks{std::nullopt, 485.0F})));
  resize_chip_clks(config, 7, 4);
  EXPECT_EQ(config.core_clk.size(), 3U);
}

TEST(CoreClkRanges, AlwaysThreeBoards) {
  HwConfig config;
  config.core_clk = {{{485.0F, 470.0F}, {485.0F, 485.0F}}, {}, {{std::nullopt, 485.0F}}, {{400.0F, 412.0F}}};
  // Only three boards are ever returned. A chip steps from current down to target by 5, ending
  // with target twice: 485 to 470 gives 485, 480, 475, 470, 470. Equal values give no steps, an
  // absent current gives just the target, and the fourth board is dropped.
  EXPECT_EQ(core_clk_ranges(config),
            (std::vector<std::vector<std::vector<std::uint32_t>>>{{{485, 480, 475, 470, 470}, {}}, {}, {{485}}}));
  EXPECT_EQ(core_clk_targets(config), (std::vector<std::vector<float>>{{470.0F, 485.0F}, {}, {485.0F}}));
  config.core_clk.resize(1);
  EXPECT_EQ(core_clk_ranges(config).size(), 3U);
  EXPECT_EQ(core_clk_targets(config), (std::vector<std::vector<float>>{{470.0F, 485.0F}, {}, {}}));
}

} // namespace
} // namespace miner_utils::config
