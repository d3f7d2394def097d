/*
 * Reads and writes the device's autotune settings: the algorithm name and the operating
 * temperature as two TOML keys, encrypted by cipher.hpp into a file named after the device id.
 * Loading reads the file, decrypts it and parses the text, and each failure becomes a
 * common::Error. Storing renders the text, encrypts it and writes it atomically. The ALGORITHMS
 * table is the one mapping between AutotuneAlgorithm values and their file names, used in both
 * directions.
 */
#include "miner_utils/config/autotune_config.hpp"

#include <array>
#include <utility>

#include "common/clock.hpp"
#include "common/file.hpp"
#include "io_error.hpp"
#include "log.hpp"
#include "miner_utils/config/cipher.hpp"
#include "miner_utils/config/device_id.hpp"
#include "platform/path.hpp"
#include "toml_fields.hpp"

namespace miner_utils::config {
namespace {

// Each variant with the exact spelling the file holds; names compare byte for byte, so "autofan"
// is refused.
constexpr std::array<std::pair<AutotuneAlgorithm, std::string_view>, 5> ALGORITHMS{{
    {AutotuneAlgorithm::AutoFan, "AutoFan"},
    {AutotuneAlgorithm::Temp, "Temp"},
    {AutotuneAlgorithm::Power, "Power"},
    {AutotuneAlgorithm::FindMinVoltage, "FindMinVoltage"},
    {AutotuneAlgorithm::ChipTune, "ChipTune"},
}};

toml_fields::Read<AutotuneAlgorithm> read_algorithm(const toml::node &node) {
  auto name = toml_fields::read_string(node);
  if (!name) {
    return std::unexpected(name.error());
  }
  auto algo = autotune_algorithm_variant(*name);
  if (!algo) {
    // The node's position is appended so the message points at the value in the file.
    return std::unexpected(algo.error() + toml_fields::position(node));
  }
  return *algo;
}

} // namespace

std::string_view autotune_algorithm_name(AutotuneAlgorithm algo) {
  for (const auto &[value, name] : ALGORITHMS) {
    if (value == algo) {
      return name;
    }
  }
  return "AutoFan";
}

std::expected<AutotuneAlgorithm, std::string> autotune_algorithm_variant(std::string_view name) {
  for (const auto &[value, known] : ALGORITHMS) {
    if (known == name) {
      return value;
    }
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `AutoFan`, `Temp`, `Power`, `FindMinVoltage`, `ChipTune`", name));
}

std::filesystem::path autotune_config_path() {
  // device_id() reads the unique id anew on each call, so every load and store names its file from
  // a fresh read; an unreadable id gives the fallback id's file.
  return platform::path("/etc/miner") / fmt::format("miner{:x}.autotune", device_id());
}

std::string autotune_config_toml(const AutotuneConfig &config) {
  return fmt::format("algo = \"{}\"\noperating_temp = {}\n", autotune_algorithm_name(config.algo),
                     toml_fields::float_text(config.operating_temp));
}

std::expected<AutotuneConfig, std::string> parse_autotune_config_toml(std::string_view text) {
  auto doc = toml_fields::parse_document(text);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  // Keys are read in this order, so a file wrong in both keys reports algo.
  auto algo = toml_fields::read_field(*doc, "algo", read_algorithm);
  if (!algo) {
    return std::unexpected(algo.error());
  }
  auto temp = toml_fields::read_field(*doc, "operating_temp", toml_fields::read_f32);
  if (!temp) {
    return std::unexpected(temp.error());
  }
  AutotuneConfig config;
  config.algo = *algo;
  config.operating_temp = *temp;
  // Neither field is in the file: every parse starts the fan timer at now with the hold set.
  config.last_fan_update = common::Clock::now();
  config.fan_hold = true;
  return config;
}

common::Result<AutotuneConfig> load_autotune_config() {
  auto stored = common::read_file(autotune_config_path());
  if (!stored) {
    return std::unexpected(io_error(stored.error()));
  }
  auto plain = decrypt_config_text(*stored);
  if (!plain) {
    return std::unexpected(common::to_error(plain.error()));
  }
  auto config = parse_autotune_config_toml(*plain);
  if (!config) {
    return std::unexpected(common::Error(config.error()));
  }
  return std::move(*config);
}

common::Result<void> store_autotune_config(const AutotuneConfig &config) {
  const std::string text = autotune_config_toml(config);
  log->debug("store autotune data -> {}", text);
  if (auto written = common::write_file_atomic(autotune_config_path(), encrypt_config_text(text), 0666); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

} // namespace miner_utils::config
