#pragma once
// The hardware configuration: UART speed, PLL clocks, fans, board selection, shutdown
// temperature, supply voltage and the clock of every chip. Stored per device in
// "/etc/miner/miner<device id>.config" as one line of base64 of the encrypted TOML text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "miner_utils/config/cli.hpp"

namespace miner_utils::config {

// A chip clock in MHz: where a change starts (absent when there is none) and where it goes.
struct Clocks {
  std::optional<float> current;
  float target = 0.0F;
  friend bool operator==(const Clocks &, const Clocks &) = default;
};

// The boards' supply voltage in mV, as a change from `current` to `target`.
struct Voltages {
  std::optional<std::uint32_t> current;
  std::uint32_t target = 0;
  friend bool operator==(const Voltages &, const Voltages &) = default;
};

// Fields in the order of the keys of the file. The defaults are those of a missing file.
struct HwConfig {
  std::uint32_t uart_baudrate = 3125000;
  float vco_clk = 1200.0F;
  std::uint32_t fans_speed = 100;
  // Indexed by board id.
  std::vector<bool> hashboard_select{true, true, true};
  float shutdown_temp = 85.0F;
  Voltages voltages{std::nullopt, 12800};
  // One list per board, one entry per chip in chain order. The defaults hold one entry per
  // board; the bring-up widens each list to the board's chip count.
  std::vector<std::vector<Clocks>> core_clk{3, std::vector<Clocks>{Clocks{std::nullopt, 485.0F}}};
  friend bool operator==(const HwConfig &, const HwConfig &) = default;
};

// "Clocks { current: None, target: 485.0 }", "Voltages { current: Some(12800), target: 12800 }".
[[nodiscard]] std::string debug(const Clocks &clocks);
[[nodiscard]] std::string debug(const Voltages &voltages);

// "/etc/miner/miner<device id in lowercase hex>.config" under the platform root.
[[nodiscard]] std::filesystem::path hw_config_path();

// Reads the device's file. Never fails: anything wrong with the file (missing, not base64,
// not decryptable, not valid TOML, a key missing or of the wrong type) gives the defaults.
// Creates "/etc/miner" when it is missing. Reads no field of `cli`.
[[nodiscard]] HwConfig load_hw_config(MinerCLI cli);

// Writes the record to the device's file, replacing the old file only once the new one is
// complete on disk. "/etc/miner" is not created here; its absence is an I/O error.
[[nodiscard]] common::Result<void> store_hw_config(const HwConfig &config);

// The TOML text of the record, keys in record order; what `store_hw_config` encrypts.
[[nodiscard]] std::string hw_config_toml(const HwConfig &config);

// Reads the plain TOML text; the error names the first key that failed.
[[nodiscard]] std::expected<HwConfig, std::string> parse_hw_config_toml(std::string_view text);

// Sets board `board`'s chip list to `chips` entries: cuts it, or appends copies of its first
// entry. A file may hold fewer boards or an emptied list: a missing board of the three slots is
// added, and an empty list grows from the default entry (no current, 485 MHz). A board id
// beyond the three slots that the table lacks is ignored.
void resize_chip_clks(HwConfig &config, std::size_t board, std::size_t chips);

// Exactly three boards: per chip the clock steps of `get_range` (whole MHz). Boards beyond the
// third are ignored; boards the table lacks come back empty.
[[nodiscard]] std::vector<std::vector<std::vector<std::uint32_t>>> core_clk_ranges(const HwConfig &config);

// Exactly three boards: the target clock of every chip in chain order.
[[nodiscard]] std::vector<std::vector<float>> core_clk_targets(const HwConfig &config);

} // namespace miner_utils::config
