#pragma once
// The global configuration: the coin, the pool entries in priority order, the API port and
// the worker-name and autotune flags. A plain TOML file whose path comes from the command line;
// without one, the record is built from the command line's pool options.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "miner_utils/config/cli.hpp"
#include "miner_utils/config/coin.hpp"

namespace miner_utils::config {

// What log lines show in place of a password.
inline constexpr std::string_view PASSWORD_MASK = "***";

// One pool entry. Valid when `pool` and `login` are not empty after normalising.
struct StratumConfig {
  // host:port of the pool's Stratum endpoint, maybe as a stratum+tcp:// URL (pool_address.hpp).
  std::string pool;
  std::string login;
  std::string password;
  friend bool operator==(const StratumConfig &, const StratumConfig &) = default;
};

struct GlobalConfig {
  Coin coin = Coin::Btc;
  // Entry 0 is the primary pool.
  std::vector<StratumConfig> stratum_configs;
  // Always 4028 after loading, whatever the file says.
  std::optional<std::uint16_t> api_port;
  // Whether the device id is added to the worker name sent to the pool.
  std::optional<bool> unique_worker_id;
  // The file the record came from and is stored to; never written into the file.
  std::optional<std::string> path;
  bool autotune = false;
  // The pool entry in use; moved only by the pool fail-over, never written into the file.
  std::size_t sc_index = 0;
  friend bool operator==(const GlobalConfig &, const GlobalConfig &) = default;
};

// `StratumConfig { pool: "..", login: "..", password: ".." }`
[[nodiscard]] std::string debug(const StratumConfig &entry);

// The whole record, one field per line and nested records indented, passwords included:
//   GlobalConfig {
//       coin: Btc,
//       stratum_configs: [
//           StratumConfig {
//               pool: "pool:3333",
//   ...
[[nodiscard]] std::string debug_pretty(const GlobalConfig &config);

// From the file named by `cli.config`, or from `cli`'s pool options when no file is named
// (first missing of POOL, LOGIN, PASSWORD, COIN is a MissingCliParam; none is checked with
// `valtest`; an entry without pool or login, or one that `check_stratum_config` refuses, is
// refused: the entry would be dropped and the daemon never mine). Entries are normalised
// and invalid ones dropped; `path` is the file's path, `sc_index` 0 and `api_port` 4028. The
// error carries an I/O, TOML or MinerError text.
[[nodiscard]] common::Result<GlobalConfig> load_global_config(const MinerCLI &cli);

// Reads the TOML text of a global file into a record (no path, sc_index 0, nothing cleaned).
[[nodiscard]] std::expected<GlobalConfig, std::string> parse_global_config_toml(std::string_view text);

// The TOML text that `store_global_config` writes (the entries as they are).
[[nodiscard]] std::expected<std::string, std::string> global_config_toml(const GlobalConfig &config);

// Normalises the entries in place (invalid ones are kept: the caller drops them), then writes
// the file at `path`, replacing the old one only once the new one is complete on disk. A
// symlinked path is followed, so the link stays and its target is replaced. No path is
// NoConfigFile and writes nothing.
[[nodiscard]] common::Result<void> store_global_config(GlobalConfig &config);

// Removes every White_Space code point from the three texts.
void normalize_stratum_config(StratumConfig &entry);

// The most bytes a pool, login or password may hold: room for any host name with its port, and
// for any pool's worker names and options.
inline constexpr std::size_t POOL_TEXT_LIMIT = 512;

// Why the normalised `entry` can never be used, if so: a text longer than POOL_TEXT_LIMIT, a
// control character in its pool or login (log lines show both), or a pool address that
// `check_pool_address` refuses (an empty pool, which drops the entry, is not checked):
//   pool "stratum+ssl://p:1": scheme "stratum+ssl" is not supported, only stratum+tcp://
//   login: a control character at byte 3
//   password: 600 bytes, more than 512
[[nodiscard]] std::expected<void, std::string> check_stratum_config(const StratumConfig &entry);

// Drops entries with an empty pool or login, keeping the order; `sc_index` is not touched.
void retain_valid_stratum_configs(GlobalConfig &config);

// Selector 1 gives the primary entry, anything else the current one (`sc_index`); an entry
// that does not exist gives the empty entry.
[[nodiscard]] StratumConfig get_stratum_config(const GlobalConfig &config, std::size_t selector);

// Mode 1 selects entry `value` modulo the number of entries; any other mode the next entry,
// wrapping to 0. Without entries `sc_index` stays.
void set_stratum_config_index(GlobalConfig &config, std::uint32_t mode, std::size_t value);

// The worker name sent to the pool: the current entry's login "account.worker", with the
// device id (decimal) added when `unique_worker_id` is set and true.
[[nodiscard]] std::string worker_login(const GlobalConfig &config);
[[nodiscard]] std::string worker_login(const GlobalConfig &config, std::uint32_t device_id);

} // namespace miner_utils::config
