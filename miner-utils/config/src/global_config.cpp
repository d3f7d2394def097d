/*
 * Builds, loads and saves the miner's global configuration of pool entries and settings.
 * load_global_config takes it either from a TOML file named on the command line or from the pool,
 * login, password and coin options. It then strips white space from every entry, drops entries
 * with no pool or login, and fixes the API port. parse_global_config_toml and global_config_toml
 * read and write the TOML form, and store_global_config writes it back to the path it was loaded
 * from. The remaining helpers pick the active entry through sc_index and build the worker login,
 * optionally tagged with the device id.
 */
#include "miner_utils/config/global_config.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/utf8.hpp"
#include "io_error.hpp"
#include "log.hpp"
#include "miner_utils/api/miner_error.hpp"
#include "miner_utils/config/device_id.hpp"
#include "toml_fields.hpp"
#include "white_space.hpp"

namespace miner_utils::config {
namespace {

using toml_fields::Read;

// Written into every loaded config, replacing any port the file gave.
constexpr std::uint16_t API_PORT = 4028;

// An entry is either a table with pool, login and password keys or an array of exactly three
// strings in that order; anything else is an invalid type.
Read<StratumConfig> read_entry(const toml::node &node) {
  StratumConfig entry;
  if (const auto *table = node.as_table()) {
    // The first field that is missing or not a string stops the read with its error.
    for (auto [key, field] :
         {std::pair{"pool", &entry.pool}, std::pair{"login", &entry.login}, std::pair{"password", &entry.password}}) {
      auto value = toml_fields::read_field(*table, key, toml_fields::read_string);
      if (!value) {
        return std::unexpected(value.error());
      }
      *field = std::move(*value);
    }
    return entry;
  }
  if (const auto *array = node.as_array()) {
    // A wrong length is reported with the node's position, e.g. a two-element array gives "invalid
    // length 2, expected struct StratumConfig with 3 elements".
    if (array->size() != 3) {
      return std::unexpected(fmt::format("invalid length {}, expected struct StratumConfig with 3 elements{}",
                                         array->size(), toml_fields::position(node)));
    }
    std::string *fields[] = {&entry.pool, &entry.login, &entry.password};
    for (std::size_t i = 0; i < 3; ++i) {
      auto value = toml_fields::read_string(*array->get(i));
      if (!value) {
        return std::unexpected(value.error());
      }
      *fields[i] = std::move(*value);
    }
    return entry;
  }
  return std::unexpected(toml_fields::invalid_type(node, "struct StratumConfig"));
}

// The value must be an array, and one bad entry fails the whole list rather than being skipped.
Read<std::vector<StratumConfig>> read_entries(const toml::node &node) {
  const auto *array = node.as_array();
  if (array == nullptr) {
    return std::unexpected(toml_fields::invalid_type(node, "a sequence"));
  }
  std::vector<StratumConfig> out;
  for (const auto &element : *array) {
    auto entry = read_entry(element);
    if (!entry) {
      return std::unexpected(entry.error());
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

Read<Coin> read_coin(const toml::node &node) {
  auto text = toml_fields::read_string(node);
  if (!text) {
    return std::unexpected(text.error());
  }
  // parse_coin ignores ASCII case; its error gets the node's position appended.
  auto coin = parse_coin(*text);
  if (!coin) {
    return std::unexpected(fmt::format("{}{}", coin.error(), toml_fields::position(node)));
  }
  return *coin;
}

common::Result<GlobalConfig> from_command_line(const MinerCLI &cli) {
  GlobalConfig config;
  // valtest needs no pool, so it gets one empty entry, which retain_valid_stratum_configs later
  // drops.
  if (cli.valtest) {
    config.stratum_configs.emplace_back();
  } else {
    // The options are checked in the order pool, login, password, coin, and the first missing one
    // is reported.
    if (!cli.pool) {
      return std::unexpected(common::to_error(api::MinerError{api::MinerError::Kind::MissingCliParam, "POOL"}));
    }
    if (!cli.login) {
      return std::unexpected(common::to_error(api::MinerError{api::MinerError::Kind::MissingCliParam, "LOGIN"}));
    }
    if (!cli.pass) {
      return std::unexpected(common::to_error(api::MinerError{api::MinerError::Kind::MissingCliParam, "PASSWORD"}));
    }
    if (!cli.coin) {
      return std::unexpected(common::to_error(api::MinerError{api::MinerError::Kind::MissingCliParam, "COIN"}));
    }
    StratumConfig entry{*cli.pool, *cli.login, *cli.pass};
    // The checks run on a normalised copy, but the stored entry keeps the raw text;
    // load_global_config normalises it afterwards.
    auto normalised = entry;
    normalize_stratum_config(normalised);
    // An entry without pool or login (an unset shell variable gives one) is refused: dropped, it
    // would leave the daemon started with no pool, never mining.
    if (normalised.pool.empty()) {
      return std::unexpected(common::Error(R"(pool "": no address)"));
    }
    if (normalised.login.empty()) {
      return std::unexpected(common::Error("login: empty"));
    }
    // The reason check_stratum_config gives becomes the error text.
    if (const auto usable = check_stratum_config(normalised); !usable) {
      return std::unexpected(common::Error(usable.error()));
    }
    config.stratum_configs.push_back(std::move(entry));
  }
  config.unique_worker_id = cli.unique_id_worker;
  return config;
}

common::Result<GlobalConfig> from_file(const std::string &path) {
  // Read failures become I/O errors, and text that is not UTF-8 is refused before TOML parsing.
  auto text = common::read_file(path);
  if (!text) {
    return std::unexpected(io_error(text.error()));
  }
  if (!common::valid_utf8(*text)) {
    return std::unexpected(common::Error("stream did not contain valid UTF-8"));
  }
  auto config = parse_global_config_toml(*text);
  if (!config) {
    return std::unexpected(common::Error(config.error()));
  }
  return std::move(*config);
}

// The stored text as the log shows it: every pool password masked.
std::string masked_toml(GlobalConfig config) {
  // The config is taken by value, so masking never touches the caller's passwords. If rendering
  // fails, the log gets empty text.
  for (auto &entry : config.stratum_configs) {
    entry.password = PASSWORD_MASK;
  }
  return global_config_toml(config).value_or("");
}

} // namespace

std::string debug(const StratumConfig &entry) {
  // The password is always printed as the mask, never as its value.
  return fmt::format("StratumConfig {{ pool: {}, login: {}, password: {} }}", common::debug_quote(entry.pool),
                     common::debug_quote(entry.login), common::debug_quote(PASSWORD_MASK));
}

// coin, api_port, unique_worker_id and autotune keep their defaults when absent. Any value of the
// wrong type, like any error reading stratum_configs, stops the parse with its message.
std::expected<GlobalConfig, std::string> parse_global_config_toml(std::string_view text) {
  auto doc = toml_fields::parse_document(text);
  if (!doc) {
    return std::unexpected(doc.error());
  }
  GlobalConfig config;
  if (const auto *node = doc->get("coin")) {
    auto coin = read_coin(*node);
    if (!coin) {
      return std::unexpected(coin.error());
    }
    config.coin = *coin;
  }
  auto entries = toml_fields::read_field(*doc, "stratum_configs", read_entries);
  if (!entries) {
    return std::unexpected(entries.error());
  }
  config.stratum_configs = std::move(*entries);
  if (const auto *node = doc->get("api_port")) {
    auto port = toml_fields::read_u16(*node);
    if (!port) {
      return std::unexpected(port.error());
    }
    config.api_port = *port;
  }
  if (const auto *node = doc->get("unique_worker_id")) {
    auto flag = toml_fields::read_bool(*node);
    if (!flag) {
      return std::unexpected(flag.error());
    }
    config.unique_worker_id = *flag;
  }
  if (const auto *node = doc->get("autotune")) {
    auto flag = toml_fields::read_bool(*node);
    if (!flag) {
      return std::unexpected(flag.error());
    }
    config.autotune = *flag;
  }
  return config;
}

// Entries are normalised before retain_valid_stratum_configs so that a pool of only spaces counts
// as empty and is dropped. sc_index restarts at 0, and api_port is forced to 4028 whatever the
// file set.
common::Result<GlobalConfig> load_global_config(const MinerCLI &cli) {
  common::Result<GlobalConfig> loaded;
  if (cli.config) {
    log->info("Using input file: {}", *cli.config);
    loaded = from_file(*cli.config);
  } else {
    log->info("No config file provided using command line POOL, LOGIN and PASSWORD arguments");
    loaded = from_command_line(cli);
  }
  if (!loaded) {
    return loaded;
  }
  GlobalConfig &config = *loaded;
  // path is set only for a file load, so a config built from options has none, and
  // store_global_config refuses to save it.
  config.path = cli.config;
  config.sc_index = 0;
  for (auto &entry : config.stratum_configs) {
    normalize_stratum_config(entry);
  }
  retain_valid_stratum_configs(config);
  if (config.path) {
    log->info("path in GlobalConfig {}", common::debug_quote(*config.path));
  }
  config.api_port = API_PORT;
  return loaded;
}

std::expected<std::string, std::string> global_config_toml(const GlobalConfig &config) {
  // Plain keys come before the [[stratum_configs]] tables, because in TOML keys after a table
  // header belong to that table. An empty list is written inline so the key still exists when the
  // text is read back.
  std::string out = fmt::format("coin = {}\n", *toml_fields::string_text(coin_name(config.coin)));
  if (config.stratum_configs.empty()) {
    out += "stratum_configs = []\n";
  }
  // api_port and unique_worker_id are written only when set; autotune always is.
  if (config.api_port) {
    out += fmt::format("api_port = {}\n", *config.api_port);
  }
  if (config.unique_worker_id) {
    out += fmt::format("unique_worker_id = {}\n", *config.unique_worker_id);
  }
  out += fmt::format("autotune = {}\n", config.autotune);
  for (const auto &entry : config.stratum_configs) {
    out += "\n[[stratum_configs]]\n";
    for (auto [key, value] :
         {std::pair{"pool", &entry.pool}, std::pair{"login", &entry.login}, std::pair{"password", &entry.password}}) {
      // A string that string_text cannot quote fails the whole render, naming its key.
      auto quoted = toml_fields::string_text(*value);
      if (!quoted) {
        return std::unexpected(fmt::format("{} in `{}`", quoted.error(), key));
      }
      out += fmt::format("{} = {}\n", key, *quoted);
    }
  }
  return out;
}

common::Result<void> store_global_config(GlobalConfig &config) {
  // Normalises the caller's entries in place before rendering. The log line is written even when
  // there is no path, and NoConfigFile is returned only afterwards.
  for (auto &entry : config.stratum_configs) {
    normalize_stratum_config(entry);
  }
  auto text = global_config_toml(config);
  if (!text) {
    return std::unexpected(common::Error(text.error()));
  }
  log->debug("global config -> {}", masked_toml(config));
  if (!config.path) {
    return std::unexpected(common::to_error(api::MinerError{api::MinerError::Kind::NoConfigFile}));
  }
  if (auto written = common::write_file_atomic(*config.path, *text, 0666); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

void normalize_stratum_config(StratumConfig &entry) {
  // All three strings pass through remove_white_space, the password included.
  for (std::string *text : {&entry.pool, &entry.login, &entry.password}) {
    *text = remove_white_space(*text);
  }
}

void retain_valid_stratum_configs(GlobalConfig &config) {
  // Entries without a pool or a login are removed; the rest keep their order.
  std::erase_if(config.stratum_configs,
                [](const StratumConfig &entry) { return entry.pool.empty() || entry.login.empty(); });
}

StratumConfig get_stratum_config(const GlobalConfig &config, std::size_t selector) {
  // Selector 1 always picks the first entry, and any other value uses sc_index. An index past the
  // end, as with an empty list, gives an empty entry.
  const std::size_t index = selector == 1 ? 0 : config.sc_index;
  if (index < config.stratum_configs.size()) {
    return config.stratum_configs[index];
  }
  return StratumConfig{};
}

void set_stratum_config_index(GlobalConfig &config, std::uint32_t mode, std::size_t value) {
  const std::size_t n = config.stratum_configs.size();
  if (n == 0) {
    return;
  }
  // Mode 1 jumps to value modulo the count, e.g. value 5 with 3 entries gives 2; any other mode
  // steps forward by one and wraps. An empty list returns early above, avoiding a modulo by zero.
  config.sc_index = mode == 1 ? value % n : (config.sc_index + 1) % n;
}

// Reads the device id from the hardware on each call, using the fallback id when the read fails.
std::string worker_login(const GlobalConfig &config) { return worker_login(config, device_id()); }

std::string worker_login(const GlobalConfig &config, std::uint32_t device_id) {
  // Works on the active entry's login. With no dot it is returned unchanged; otherwise the part
  // before the first dot is the account, and the text up to the next dot, trimmed, is the worker.
  // E.g. with unique ids and device 42, "acct.rig1.x" gives "acct.rig1-42" and "acct." gives
  // "acct.42"; without unique ids, "acct." gives "acct".
  const std::string login = get_stratum_config(config, 0).login;
  const auto dot = login.find('.');
  if (dot == std::string::npos) {
    return login;
  }
  const std::string_view account = std::string_view(login).substr(0, dot);
  std::string_view rest = std::string_view(login).substr(dot + 1);
  const std::string worker = trim_white_space(rest.substr(0, rest.find('.')));
  const bool unique = config.unique_worker_id.value_or(false);
  if (!worker.empty()) {
    return unique ? fmt::format("{}.{}-{}", account, worker, device_id) : fmt::format("{}.{}", account, worker);
  }
  return unique ? fmt::format("{}.{}", account, device_id) : std::string(account);
}

} // namespace miner_utils::config
