// The stored configuration files: the global one (TOML), and the hardware and autotune ones,
// each read both as stored (encrypted) and as plain TOML.
#include "fuzz/target.hpp"
#include "miner_utils/config/autotune_config.hpp"
#include "miner_utils/config/cipher.hpp"
#include "miner_utils/config/global_config.hpp"
#include "miner_utils/config/hw_config.hpp"

KESTROM_FUZZ_TARGET(config_files) {
  namespace config = miner_utils::config;
  const auto text = fuzz::text(data);
  (void)config::parse_global_config_toml(text);
  (void)config::parse_hw_config_toml(text);
  (void)config::parse_autotune_config_toml(text);
  if (const auto plain = config::decrypt_config_text(text)) {
    (void)config::parse_hw_config_toml(*plain);
    (void)config::parse_autotune_config_toml(*plain);
  }
}
