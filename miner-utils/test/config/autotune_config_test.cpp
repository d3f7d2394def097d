/*
 * Tests the autotune settings: the text form of AutotuneAlgorithm, parsing the TOML document, and
 * storing and loading the encrypted file under the TempRoot fixture's scratch root. Storing writes
 * only algo and operating_temp as one encrypted line at autotune_config_path(); loading decrypts,
 * parses and leaves the other fields at their fresh values. make_config_dir must run first,
 * because storing does not create the folder.
 */
#include "miner_utils/config/autotune_config.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "miner_utils/config/cipher.hpp"
#include "temp_root.hpp"

namespace miner_utils::config {
namespace {

using AutotuneConfigTest = testing::TempRoot;

// The message for an unknown name lists all five variants; the TOML case below expects it with a
// position added.
const std::string UNKNOWN = "unknown variant `autofan`, expected one of `AutoFan`, `Temp`, `Power`, "
                            "`FindMinVoltage`, `ChipTune`";

TEST(AutotuneAlgorithmText, NamesAreCaseSensitive) {
  const std::vector<std::pair<std::string, AutotuneAlgorithm>> names = {
      {"AutoFan", AutotuneAlgorithm::AutoFan},   {"Temp", AutotuneAlgorithm::Temp},
      {"Power", AutotuneAlgorithm::Power},       {"FindMinVoltage", AutotuneAlgorithm::FindMinVoltage},
      {"ChipTune", AutotuneAlgorithm::ChipTune},
  };
  // Every name maps both ways: parsed from its text and formatted back to the same text.
  for (const auto &[name, algo] : names) {
    EXPECT_EQ(autotune_algorithm_variant(name), algo);
    EXPECT_EQ(fmt::format("{}", algo), name);
  }
  EXPECT_EQ(autotune_algorithm_variant("autofan").error(), UNKNOWN);
  // No trimming: a trailing blank and the empty string are both refused.
  EXPECT_FALSE(autotune_algorithm_variant("AutoFan "));
  EXPECT_FALSE(autotune_algorithm_variant(""));
}

TEST(AutotuneConfigText, Documents) {
  struct Case {
    std::string text;
    // Only the start of the error is compared, so the trailing details of a message can change.
    std::string error; // empty: loads as algo Temp and operating_temp 70.0
  };
  // An integer is taken as a float, an unknown key is ignored and key order does not matter; a
  // repeated key is a TOML parse error at its second line.
  const std::vector<Case> cases = {
      {"algo = \"Temp\"\noperating_temp = 70\n", ""},
      {"algo = \"Temp\"\noperating_temp = 70.0\nthird = true\n", ""},
      {"operating_temp = 70.0\nalgo = \"Temp\"\n", ""},
      {"algo = \"autofan\"\noperating_temp = 70.0\n", UNKNOWN + " at line 1 column 8"},
      {"algo = \"Temp\"\n", "missing field `operating_temp`"},
      {"operating_temp = 70.0\n", "missing field `algo`"},
      {"algo = 1\noperating_temp = 70.0\n", "invalid type: integer `1`, expected a string"},
      {"algo = \"Temp\"\noperating_temp = \"70\"\n", "invalid type: string \"70\", expected f32"},
      {"algo = \"Temp\"\nalgo = \"Temp\"\noperating_temp = 70.0\n", "TOML parse error at line 2"},
  };
  for (const auto &c : cases) {
    const auto config = parse_autotune_config_toml(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << c.text << config.error();
      EXPECT_EQ(config->algo, AutotuneAlgorithm::Temp);
      EXPECT_EQ(config->operating_temp, 70.0F);
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_TRUE(config.error().starts_with(c.error)) << config.error();
    }
  }
}

TEST_F(AutotuneConfigTest, StoreThenLoad) {
  make_config_dir();
  AutotuneConfig config;
  config.algo = AutotuneAlgorithm::ChipTune;
  config.operating_temp = 72.5F;
  // The fields set here beyond algo and operating_temp are not stored, so the load below gets them
  // back at their fresh values.
  config.temp_history = {70.0F};
  config.last_input_voltage = 12.0F;
  // Taken before storing, so a last_fan_update at or after it shows the loaded value is fresh and
  // not read from the file.
  const auto before = common::Clock::now();
  ASSERT_TRUE(store_autotune_config(config));
  const auto loaded = load_autotune_config();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->algo, AutotuneAlgorithm::ChipTune);
  EXPECT_EQ(loaded->operating_temp, 72.5F);
  EXPECT_GE(loaded->last_fan_update, before);
  EXPECT_TRUE(loaded->temp_history.empty());
  EXPECT_FALSE(loaded->last_core_clock_avg);
  EXPECT_FALSE(loaded->last_input_voltage);
  EXPECT_TRUE(loaded->fan_hold);
}

TEST_F(AutotuneConfigTest, StoredFileIsEncryptedOneLine) {
  make_config_dir();
  AutotuneConfig config;
  config.algo = AutotuneAlgorithm::ChipTune;
  config.operating_temp = 72.5F;

  std::ostringstream log;
  auto logger = common::logger("miner_utils::config");
  // A message-only sink at debug level captures the exact log line of the store.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%v");
  logger->sinks().push_back(sink);
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  const auto stored = store_autotune_config(config);
  // Level and sinks are restored before any ASSERT, so a failed assertion cannot leave the shared
  // logger changed.
  logger->set_level(level);
  logger->sinks().pop_back();
  ASSERT_TRUE(stored);

  // The path is built under the fixture's root_, below etc/miner.
  EXPECT_EQ(autotune_config_path(), root_ / "etc/miner/minerdacfdacf.autotune");
  const std::string plain = "algo = \"ChipTune\"\noperating_temp = 72.5\n";
  const std::string file = read(autotune_config_path());
  // The file holds exactly the encrypted form of the two stored keys, with no trailing newline.
  EXPECT_EQ(file, encrypt_config_text(plain));
  EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(file.size() % 4, 0U);
  // The debug log shows the plain text being stored.
  EXPECT_EQ(log.str(), "store autotune data -> " + plain + "\n");
}

TEST_F(AutotuneConfigTest, UnreadableFilesFail) {
  // With no file, loading fails with the OS error for a missing file.
  EXPECT_EQ(load_autotune_config().error().message(), "No such file or directory (os error 2)");
  make_config_dir();
  const std::string plain = "algo = \"Temp\"\noperating_temp = 70.0\n";
  // Plain TOML, a trailing newline, an empty file and a well-encrypted but invalid document each
  // make loading fail.
  for (const auto &content : {plain, encrypt_config_text(plain) + "\n", std::string(),
                              encrypt_config_text("algo = \"autofan\"\noperating_temp = 70.0\n")}) {
    write(autotune_config_path(), content);
    EXPECT_FALSE(load_autotune_config()) << content;
  }
}

TEST_F(AutotuneConfigTest, StoreWithoutConfigDirFails) {
  const auto stored = store_autotune_config(AutotuneConfig{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "No such file or directory (os error 2)");
  // The failed store leaves no /etc/miner behind.
  EXPECT_FALSE(std::filesystem::exists(platform::path("/etc/miner")));
}

} // namespace
} // namespace miner_utils::config
