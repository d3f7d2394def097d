/*
 * Keeps the hardware settings in one encrypted TOML file per device, named from the device id.
 * Loading creates the folder, then reads, decrypts and parses the file, and falls back to a
 * default HwConfig at any failed step. Storing writes TOML text, encrypts it and replaces the file
 * atomically. Parsing reads seven required keys in a fixed order, and voltages and clocks are
 * tables whose current value is optional. The remaining functions reshape the per-board chip
 * clocks and ignore boards past BOARD_SLOTS.
 */
#include "miner_utils/config/hw_config.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "common/file.hpp"
#include "io_error.hpp"
#include "log.hpp"
#include "miner_utils/config/cipher.hpp"
#include "miner_utils/config/device_id.hpp"
#include "miner_utils/data/range.hpp"
#include "miner_utils/lib/float_text.hpp"
#include "platform/path.hpp"
#include "toml_fields.hpp"

namespace miner_utils::config {
namespace {

using toml_fields::Read;

// resize_chip_clks never grows core_clk past this many boards, and core_clk_ranges and
// core_clk_targets always return exactly this many lists.
constexpr std::size_t BOARD_SLOTS = 3;

Read<Voltages> read_voltages(const toml::node &node) {
  const auto *table = node.as_table();
  if (table == nullptr) {
    return std::unexpected(toml_fields::invalid_type(node, "struct Voltages"));
  }
  Voltages out;
  // current may be absent, which leaves it empty, but a present value that is not a u32 fails the
  // whole read instead of being dropped.
  if (const auto *current = table->get("current")) {
    auto value = toml_fields::read_u32(*current);
    if (!value) {
      return std::unexpected(value.error());
    }
    out.current = *value;
  }
  auto target = toml_fields::read_field(*table, "target", toml_fields::read_u32);
  if (!target) {
    return std::unexpected(target.error());
  }
  out.target = *target;
  return out;
}

// Same shape as read_voltages with f32 values, and an integer such as 600 is accepted because
// read_f32 converts it.
Read<Clocks> read_clocks(const toml::node &node) {
  const auto *table = node.as_table();
  if (table == nullptr) {
    return std::unexpected(toml_fields::invalid_type(node, "struct Clocks"));
  }
  Clocks out;
  if (const auto *current = table->get("current")) {
    auto value = toml_fields::read_f32(*current);
    if (!value) {
      return std::unexpected(value.error());
    }
    out.current = *value;
  }
  auto target = toml_fields::read_field(*table, "target", toml_fields::read_f32);
  if (!target) {
    return std::unexpected(target.error());
  }
  out.target = *target;
  return out;
}

// The first element that is not a boolean fails the whole list, so a partly read selection is
// never returned.
Read<std::vector<bool>> read_select(const toml::node &node) {
  const auto *array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(toml_fields::invalid_type(node, "a sequence"));
  }
  std::vector<bool> out;
  for (const auto &element : *array) {
    auto value = toml_fields::read_bool(element);
    if (!value) {
      return std::unexpected(value.error());
    }
    out.push_back(*value);
  }
  return out;
}

Read<std::vector<std::vector<Clocks>>> read_core_clk(const toml::node &node) {
  const auto *boards = node.as_array();
  if (boards == nullptr) {
    return std::unexpected(toml_fields::invalid_type(node, "a sequence"));
  }
  std::vector<std::vector<Clocks>> out;
  for (const auto &board : *boards) {
    const auto *chips = board.as_array();
    if (chips == nullptr) {
      return std::unexpected(toml_fields::invalid_type(board, "a sequence"));
    }
    // The board is added before its chips are read, so an empty inner array still yields an empty
    // board and later boards keep their index.
    auto &list = out.emplace_back();
    for (const auto &chip : *chips) {
      auto clocks = read_clocks(chip);
      if (!clocks) {
        return std::unexpected(clocks.error());
      }
      list.push_back(*clocks);
    }
  }
  return out;
}

// Reads one required key of the document into `field`; the first failure wins.
template <typename T, typename Reader>
bool read_key(const toml::table &doc, std::string_view key, Reader reader, T &field, std::string &error) {
  auto value = toml_fields::read_field(doc, key, reader);
  if (!value) {
    error = value.error();
    return false;
  }
  field = std::move(*value);
  return true;
}

// Writes the inline table that read_clocks accepts and leaves out current when it is empty, so a
// reload keeps it empty.
std::string clocks_toml(const Clocks &clocks) {
  if (clocks.current) {
    return fmt::format("{{ current = {}, target = {} }}", toml_fields::float_text(*clocks.current),
                       toml_fields::float_text(clocks.target));
  }
  return fmt::format("{{ target = {} }}", toml_fields::float_text(clocks.target));
}

} // namespace

std::string debug(const Clocks &clocks) {
  return fmt::format("Clocks {{ current: {}, target: {} }}",
                     clocks.current ? fmt::format("Some({})", lib::plain_decimal_point(*clocks.current)) : "None",
                     lib::plain_decimal_point(clocks.target));
}

std::string debug(const Voltages &voltages) {
  return fmt::format("Voltages {{ current: {}, target: {} }}",
                     voltages.current ? fmt::format("Some({})", *voltages.current) : "None", voltages.target);
}

// fmt's x gives lowercase hex with no prefix, so a device id of 255 gives minerff.config.
std::filesystem::path hw_config_path() {
  return platform::path("/etc/miner") / fmt::format("miner{:x}.config", device_id());
}

// Writes the keys in the order parse_hw_config_toml reads them so the text parses back, and floats
// go through float_text so whole numbers keep a decimal point.
std::string hw_config_toml(const HwConfig &config) {
  std::string out;
  out += fmt::format("uart_baudrate = {}\n", config.uart_baudrate);
  out += fmt::format("vco_clk = {}\n", toml_fields::float_text(config.vco_clk));
  out += fmt::format("fans_speed = {}\n", config.fans_speed);
  out += "hashboard_select = [";
  for (std::size_t i = 0; i < config.hashboard_select.size(); ++i) {
    out += fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<bool>(config.hashboard_select[i]));
  }
  out += "]\n";
  out += fmt::format("shutdown_temp = {}\n", toml_fields::float_text(config.shutdown_temp));
  if (config.voltages.current) {
    out +=
        fmt::format("voltages = {{ current = {}, target = {} }}\n", *config.voltages.current, config.voltages.target);
  } else {
    out += fmt::format("voltages = {{ target = {} }}\n", config.voltages.target);
  }
  out += "core_clk = [\n";
  for (const auto &board : config.core_clk) {
    out += "  [";
    for (std::size_t i = 0; i < board.size(); ++i) {
      out += (i == 0 ? "" : ", ") + clocks_toml(board[i]);
    }
    out += "],\n";
  }
  out += "]\n";
  return out;
}

std::expected<HwConfig, std::string> parse_hw_config_toml(std::string_view text) {
  auto doc = toml_fields::parse_document(text);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  HwConfig config;
  std::string error;
  // The && chain stops at the first key that fails, so error holds that key's message and later
  // keys are not read.
  const bool ok = read_key(*doc, "uart_baudrate", toml_fields::read_u32, config.uart_baudrate, error) &&
                  read_key(*doc, "vco_clk", toml_fields::read_f32, config.vco_clk, error) &&
                  read_key(*doc, "fans_speed", toml_fields::read_u32, config.fans_speed, error) &&
                  read_key(*doc, "hashboard_select", read_select, config.hashboard_select, error) &&
                  read_key(*doc, "shutdown_temp", toml_fields::read_f32, config.shutdown_temp, error) &&
                  read_key(*doc, "voltages", read_voltages, config.voltages, error) &&
                  read_key(*doc, "core_clk", read_core_clk, config.core_clk, error);
  if (!ok) {
    return std::unexpected(error);
  }
  // NaN would never compare above a reading: the overheat check would be off.
  if (!std::isfinite(config.shutdown_temp)) {
    // Infinities are replaced as well as NaN, and the fallback is the value a default-constructed
    // HwConfig holds.
    const float fallback = HwConfig{}.shutdown_temp;
    log->warn("shutdown_temp {} is not a finite number: using {}", config.shutdown_temp, fallback);
    config.shutdown_temp = fallback;
  }
  return config;
}

// Every failure returns the defaults without reporting an error, and value_or also drops a parse
// error's text.
HwConfig load_hw_config(MinerCLI /*cli*/) {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, and an existing folder is not
  // an error.
  std::filesystem::create_directories(platform::path("/etc/miner"), ec);
  if (ec) {
    return HwConfig{};
  }
  log->info("loading file hw_config");
  auto stored = common::read_file(hw_config_path());
  if (!stored) {
    return HwConfig{};
  }
  auto plain = decrypt_config_text(*stored);
  if (!plain) {
    return HwConfig{};
  }
  return parse_hw_config_toml(*plain).value_or(HwConfig{});
}

common::Result<void> store_hw_config(const HwConfig &config) {
  const std::string text = hw_config_toml(config);
  log->debug("hw config -> {}", text);
  const std::string stored = encrypt_config_text(text);
  if (auto written = common::write_file_atomic(hw_config_path(), stored, 0666); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

// A board index past the list grows it to board + 1 only below BOARD_SLOTS, so board 3 or higher
// is ignored and boards added in between stay empty. Fewer chips truncate the list. More chips
// copy the board's first entry, so a board of two chips with chips = 4 gets two copies of chip 0
// appended.
void resize_chip_clks(HwConfig &config, std::size_t board, std::size_t chips) {
  if (board >= config.core_clk.size()) {
    if (board >= BOARD_SLOTS) {
      return;
    }
    config.core_clk.resize(board + 1);
  }
  auto &list = config.core_clk[board];
  if (chips <= list.size()) {
    list.resize(chips);
    return;
  }
  // An empty board borrows the first chip of the default's first board, so that default must hold
  // at least one chip.
  const Clocks first = list.empty() ? HwConfig{}.core_clk.front().front() : list.front();
  list.resize(chips, first);
}

// Boards past BOARD_SLOTS are dropped and missing boards stay empty, and each chip contributes its
// get_range steps.
std::vector<std::vector<std::vector<std::uint32_t>>> core_clk_ranges(const HwConfig &config) {
  std::vector<std::vector<std::vector<std::uint32_t>>> out(BOARD_SLOTS);
  for (std::size_t board = 0; board < BOARD_SLOTS && board < config.core_clk.size(); ++board) {
    for (const auto &chip : config.core_clk[board]) {
      out[board].push_back(data::get_range(chip));
    }
  }
  return out;
}

// Same board layout as core_clk_ranges, with each chip's target clock as stored.
std::vector<std::vector<float>> core_clk_targets(const HwConfig &config) {
  std::vector<std::vector<float>> out(BOARD_SLOTS);
  for (std::size_t board = 0; board < BOARD_SLOTS && board < config.core_clk.size(); ++board) {
    for (const auto &chip : config.core_clk[board]) {
      out[board].push_back(chip.target);
    }
  }
  return out;
}

} // namespace miner_utils::config
