#pragma once
// The autotune settings kept across restarts: the algorithm and the operating temperature the
// fan control aims at. Stored per device in "/etc/miner/miner<device id>.autotune", always
// encrypted; the working state of the autotune manager is never stored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace miner_utils::config {

enum class AutotuneAlgorithm : std::uint8_t { AutoFan = 0, Temp = 1, Power = 2, FindMinVoltage = 3, ChipTune = 4 };

// The name as written in the file, in JSON and in debug texts ("AutoFan", ...).
[[nodiscard]] std::string_view autotune_algorithm_name(AutotuneAlgorithm algo);

// Reads a name, case-sensitively. The error is "unknown variant `x`, expected one of
// `AutoFan`, `Temp`, `Power`, `FindMinVoltage`, `ChipTune`"; the TOML and JSON readers share it.
[[nodiscard]] std::expected<AutotuneAlgorithm, std::string> autotune_algorithm_variant(std::string_view name);

struct AutotuneConfig {
  AutotuneAlgorithm algo = AutotuneAlgorithm::AutoFan;
  float operating_temp = 60.0F;
  // Working state of the autotune manager, never stored.
  std::chrono::steady_clock::time_point last_fan_update = common::Clock::now();
  std::vector<float> temp_history;
  std::optional<float> last_core_clock_avg;
  std::optional<float> last_input_voltage;
  bool fan_hold = false;
};

// "/etc/miner/miner<device id in lowercase hex>.autotune" under the platform root.
[[nodiscard]] std::filesystem::path autotune_config_path();

// The stored `algo` and `operating_temp` with the working state of a fresh load (now, empty
// history, no values, `fan_hold` set). Every failure is an error: I/O, cipher or TOML.
[[nodiscard]] common::Result<AutotuneConfig> load_autotune_config();

// Writes `algo` and `operating_temp`, encrypted, replacing the old file only once the new one
// is complete on disk. "/etc/miner" is not created here.
[[nodiscard]] common::Result<void> store_autotune_config(const AutotuneConfig &config);

// The plain TOML text: "algo" then "operating_temp", one line each.
[[nodiscard]] std::string autotune_config_toml(const AutotuneConfig &config);

// Reads the plain TOML text into a record with a fresh working state.
[[nodiscard]] std::expected<AutotuneConfig, std::string> parse_autotune_config_toml(std::string_view text);

} // namespace miner_utils::config

template <> struct fmt::formatter<miner_utils::config::AutotuneAlgorithm> : fmt::formatter<std::string_view> {
  auto format(miner_utils::config::AutotuneAlgorithm algo, fmt::format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(miner_utils::config::autotune_algorithm_name(algo), ctx);
  }
};
